/*
 * Implements LiveSocket over Boost.Beast, with one class template serving both plain TCP and TLS.
 * open resolves, connects and performs the handshakes; afterwards start_reading spawns a loop that
 * turns incoming frames into events, while send writes one message at a time. drop is the common
 * way out: it closes the socket, so that whatever step is pending ends with an error, and both
 * time limits work by calling it. Flags such as dropped_ are plain variables without a lock, so
 * handlers and calls must all run on the connection's executor.
 */
#include "live/live_socket.hpp"

#include <functional>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "log/log.hpp"
#include "net/asio_tls_context.hpp"

namespace quorvel::live {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Makes awaited operations return their error code in a tuple instead of throwing, so each step
// can check it in place.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// These count as the server ending the connection: a WebSocket close, a TCP end, or a TLS stream
// cut without its closing message. Other errors are reported as read errors.
bool is_end_of_connection(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}

// The rate policy of the connection's TCP stream, there only to tell when a write has gone out.
class WriteWatch {
 public:
  // `done` runs on the connection's strand when the next write to the socket completes.
  void on_next_write(std::function<void()> done) { next_write_ = std::move(done); }

 private:
  friend class beast::rate_policy_access;
  // Offering the maximum in both directions means that the policy never slows the stream.
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t) {
    // The callback is taken out before it runs, so it fires once and may itself register another.
    if (auto done = std::exchange(next_write_, nullptr)) done();
  }
  void on_timer() const noexcept {}

  std::function<void()> next_write_;
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, WriteWatch>;

// Lets the TLS handshake fail with OpenSSL's own reason ("certificate verify failed") rather
// than a bare code.
std::string describe(const error_code& ec) { return ec.message(); }

template <class Stream>
class BeastSocket final : public LiveSocket,
                          public std::enable_shared_from_this<BeastSocket<Stream>> {
 public:
  // Decides at compile time whether the stream gets a TLS context and a TLS handshake.
  static constexpr bool kTls = !std::is_same_v<Stream, TcpStream>;

  BeastSocket(asio::any_io_executor executor, LiveEndpoint endpoint,
              std::shared_ptr<asio::ssl::context> tls)
      : endpoint_(std::move(endpoint)),
        tls_(std::move(tls)),
        resolver_(executor),
        ws_(make_stream(executor, tls_.get())) {}

  // Returns an empty string on success, otherwise the reason. The timer's handler holds self and
  // the flag, so both outlive the coroutine if the handler runs late.
  runtime::Task<std::string> open(LiveConfig::Duration limit) override {
    auto self = this->shared_from_this();
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([self, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      self->drop();
    });
    std::string failure = co_await open_steps();
    timer.cancel();
    // After a time-out the step that was cut short reports its own cancellation error; the flag
    // replaces that with the real cause.
    if (*timed_out) co_return "연결 시간 초과";
    co_return failure;
  }

  // The buffers point into message, which lives in this coroutine's frame until the write has
  // completed. Beast permits one outstanding message write per stream, so await each send before
  // starting another.
  runtime::Task<error_code> send(Outgoing message) override {
    error_code result;
    if (auto* text = std::get_if<TextMessage>(&message)) {
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(text->text.data(), text->text.size()),
                                              kTuple);
      result = ec;
    } else if (auto* binary = std::get_if<BinaryMessage>(&message)) {
      ws_.binary(true);
      auto [ec, n] = co_await ws_.async_write(
          asio::buffer(binary->bytes.data(), binary->bytes.size()), kTuple);
      result = ec;
    } else if (std::holds_alternative<PingMessage>(message)) {
      auto [ec] = co_await ws_.async_ping({}, kTuple);
      result = ec;
    } else {
      result = co_await send_close();
    }
    co_return result;
  }

  void start_reading(runtime::Sender<ServerEvent> events) override {
    // Beast reports pings, pongs and closes here rather than as messages, and only while a read is
    // active. They are passed on as ServerFrame so that they too count as a sign of life. Events
    // is copied here before it is moved into the loop.
    ws_.control_callback([events](websocket::frame_type, beast::string_view) mutable {
      events.send(ServerFrame{});
    });
    asio::co_spawn(resolver_.get_executor(), read_loop(this->shared_from_this(), std::move(events)),
                   asio::detached);
  }

  void drop() override {
    // The limits and the owner may both drop the socket; repeated calls do nothing.
    if (dropped_) return;
    dropped_ = true;
    resolver_.cancel();
    // Wakes resolve() at once, since cancelling the resolver alone could leave it waiting for the
    // system's lookup. The pointer is empty when no lookup is awaited.
    if (auto lookup = lookup_.lock()) lookup->settled.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  using WebSocket = websocket::stream<Stream>;

  static WebSocket make_stream(asio::any_io_executor executor, asio::ssl::context* tls) {
    if constexpr (kTls) {
      return WebSocket(executor, *tls);
    } else {
      return WebSocket(executor);
    }
  }

  // The name lookup runs on Asio's resolver thread, where a lookup under way cannot be cut
  // short: cancelling only drops its result once it ends. So the opening waits for the result
  // or for drop(), whichever comes first, and the connect limit bounds the lookup too.
  struct Lookup {
    // The timer never expires by itself. It serves as a signal: cancelling it wakes the coroutine
    // that waits on it.
    explicit Lookup(asio::any_io_executor executor)
        : settled(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer settled;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };

  runtime::Task<std::pair<error_code, tcp::resolver::results_type>> resolve() {
    // Shared with the resolver's handler, which may still run and store a result after drop() has
    // ended the wait.
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    lookup_ = lookup;
    resolver_.async_resolve(
        endpoint_.host, endpoint_.port,
        [self = this->shared_from_this(), lookup](error_code ec,
                                                  tcp::resolver::results_type results) {
          if (lookup->done) return;
          lookup->done = true;
          lookup->ec = ec;
          lookup->results = std::move(results);
          lookup->settled.cancel();
        });
    // Cancelling a timer that nobody waits on wakes nobody, so a lookup that is already settled
    // must not be waited for.
    if (!lookup->done) co_await lookup->settled.async_wait(kTuple);
    lookup_.reset();
    // Woken without a result means that drop() cancelled the wait.
    if (!lookup->done) co_return std::make_pair(error_code(asio::error::operation_aborted),
                                                tcp::resolver::results_type());
    co_return std::make_pair(lookup->ec, std::move(lookup->results));
  }

  runtime::Task<std::string> open_steps() {
    auto [resolve_ec, results] = co_await resolve();
    if (resolve_ec) co_return describe(resolve_ec);
    // drop() can come between the end of the lookup and this point. Without this check,
    // async_connect would open the closed socket again and undo the drop.
    if (dropped_) co_return "연결이 끊겼습니다";
    auto& tcp_stream = beast::get_lowest_layer(ws_);
    auto [connect_ec, ep] = co_await tcp_stream.async_connect(results, kTuple);
    if (connect_ec) co_return describe(connect_ec);
    error_code ignored;
    // Turns off Nagle's algorithm so that small messages are not held back for acknowledgements. A
    // failure here costs only latency and is ignored.
    tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      // The host has to be set on the TLS handle before the handshake that uses it.
      if (!net::prepare_connection(ws_.next_layer().native_handle(), endpoint_.host)) {
        co_return "서버 이름을 설정할 수 없습니다";
      }
      auto [tls_ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                kTuple);
      if (tls_ec) co_return describe(tls_ec);
    }
    // Timing is the task's business: no Beast time-outs, no automatic pings.
    websocket::stream_base::timeout none;
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws_.set_option(none);
    // One frame per message, as recorded.
    ws_.auto_fragment(false);
    auto [ws_ec] = co_await ws_.async_handshake(endpoint_.host_header, endpoint_.target, kTuple);
    if (ws_ec) co_return describe(ws_ec);
    co_return std::string();
  }

  // Beast's close writes the Close frame and then waits for the server's own Close, which a
  // server need not send. Only the frame has to go out: its write ends the wait, and the close
  // operation is left to end with the connection.
  runtime::Task<error_code> send_close() {
    struct Outcome {
      explicit Outcome(asio::any_io_executor executor)
          : settled(executor, asio::steady_timer::time_point::max()) {}
      asio::steady_timer settled;
      bool done = false;
      error_code ec;
    };
    auto outcome = std::make_shared<Outcome>(co_await asio::this_coro::executor);
    // Registered before async_close starts, so that the write of the Close frame cannot be missed.
    beast::get_lowest_layer(ws_).rate_policy().on_next_write([outcome] {
      outcome->done = true;
      outcome->settled.cancel();
    });
    // With code none the Close frame carries no status. The handler settles the outcome itself
    // when the close ends before a write was seen, for example with an error.
    ws_.async_close(websocket::close_code::none,
                    [self = this->shared_from_this(), outcome](error_code ec) {
                      // Once the write has settled the outcome, the later end of the close
                      // operation is ignored. The shared outcome is still valid then, even though
                      // send_close has returned.
                      if (outcome->done) return;
                      outcome->done = true;
                      outcome->ec = ec;
                      outcome->settled.cancel();
                    });
    if (!outcome->done) co_await outcome->settled.async_wait(kTuple);
    co_return outcome->ec;
  }

  // Static with self passed by value, so the coroutine's frame keeps the socket alive until the
  // loop ends. Its last event is the end or the read error.
  static runtime::Task<void> read_loop(std::shared_ptr<BeastSocket> self,
                                       runtime::Sender<ServerEvent> events) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
      if (ec) {
        // A connection closed from this side ends quietly; only what the server or the network did
        // is reported.
        if (self->dropped_) co_return;
        if (is_end_of_connection(ec)) {
          events.send(ServerEnd{});
        } else {
          events.send(ServerReadError{describe(ec)});
        }
        co_return;
      }
      // Only text content is kept. A binary message is reported merely as a frame received.
      if (self->ws_.got_text()) {
        events.send(ServerText{beast::buffers_to_string(buffer.data())});
      } else {
        events.send(ServerFrame{});
      }
      // async_read appends to the buffer, so without this the next text would begin with the
      // previous one.
      buffer.consume(buffer.size());
    }
  }

  LiveEndpoint endpoint_;
  // Declared before ws_ because members are built in this order and ws_ is made from the context;
  // destruction runs the other way round.
  std::shared_ptr<asio::ssl::context> tls_;  // outlives ws_, which refers to it
  tcp::resolver resolver_;
  std::weak_ptr<Lookup> lookup_;  // the lookup the opening waits for
  WebSocket ws_;
  bool dropped_ = false;
};

}  // namespace

// tls is dereferenced only for a wss endpoint. The plain socket gets a null context, which its
// make_stream never touches. make_shared is required, since the socket calls shared_from_this.
std::shared_ptr<LiveSocket> make_live_socket(asio::any_io_executor executor, LiveEndpoint endpoint,
                                             std::shared_ptr<const net::TlsConfig> tls) {
  if (endpoint.tls) {
    auto context = std::make_shared<asio::ssl::context>(net::make_asio_context(*tls));
    return std::make_shared<BeastSocket<beast::ssl_stream<TcpStream>>>(
        std::move(executor), std::move(endpoint), std::move(context));
  }
  return std::make_shared<BeastSocket<TcpStream>>(std::move(executor), std::move(endpoint),
                                                  nullptr);
}

// Returns true once the message has been sent in time. A time-out drops the whole connection,
// because a half-written message can't be taken back, so the socket is of no further use after it.
runtime::Task<bool> send_with_timeout(std::shared_ptr<LiveSocket> socket, Outgoing message,
                                      LiveConfig::Duration limit) {
  struct Guard {
    bool done = false;
    bool timed_out = false;
  };
  auto guard = std::make_shared<Guard>();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([guard, socket](error_code ec) {
    // Cancelling a timer does not recall a handler that is already queued. The done flag keeps
    // such a late expiry from dropping a connection whose send has finished.
    if (ec || guard->done) return;
    guard->timed_out = true;
    socket->drop();
  });
  error_code ec = co_await socket->send(message);
  guard->done = true;
  timer.cancel();
  // Checked before ec, because the drop makes the send fail with an error of its own that would
  // hide the time-out.
  if (guard->timed_out) {
    log::warn(log::kLive, "실시간 전송 시간 초과");
    co_return false;
  }
  if (ec) {
    log::warn(log::kLive, "실시간 전송 실패: {}", ec.message());
    co_return false;
  }
  co_return true;
}

}  // namespace quorvel::live
