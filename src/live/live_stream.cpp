/*
 * Streams recorded audio to a server over a series of connections until the recording ends.
 * Capture callbacks become commands on a channel, and a single coroutine takes them in whatever
 * phase it is in: opening, connected or waiting to reconnect. The backlog outlives the
 * connections, carrying unsent audio, the pause state and the stream position from one to the
 * next. On a connection the order is auth, start, a pause if one is in force, then audio once the
 * server is ready. A lost connection leads to a back-off wait, a Stop or the channel's end to
 * leaving the loop.
 */
#include "live/live_stream.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "live/live_protocol.hpp"
#include "live/live_socket.hpp"
#include "log/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"

namespace quorvel::live {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using runtime::Clock;
using runtime::Task;

// Audio and state changes share one channel, so a pause cannot overtake the chunks recorded before
// it.
void LiveSink::on_chunk(std::vector<std::uint8_t> bytes, std::uint64_t start_sample) {
  commands_.send(commands::Audio{std::move(bytes), start_sample});
}
void LiveSink::on_pause() { commands_.send(commands::Pause{}); }
void LiveSink::on_resume() { commands_.send(commands::Resume{}); }
void LiveSink::on_finish() { commands_.send(commands::Stop{}); }

std::pair<std::shared_ptr<LiveSink>, LiveCommandReceiver> make_live_channel() {
  auto [tx, rx] = runtime::unbounded_channel<LiveCommand>();
  return {std::make_shared<LiveSink>(std::move(tx)), std::move(rx)};
}

LiveBacklog::Next LiveBacklog::apply(std::optional<LiveCommand> command) {
  if (!command || std::holds_alternative<commands::Stop>(*command)) return Next::stop;
  if (std::holds_alternative<commands::Pause>(*command)) {
    paused = true;
  } else if (std::holds_alternative<commands::Resume>(*command)) {
    paused = false;
  } else {
    auto& audio = std::get<commands::Audio>(*command);
    // Two bytes make one sample: a chunk starting at sample 9600 with 3840 bytes moves the
    // position to 9600 + 1920 = 11520.
    position = audio.start_sample + audio.bytes.size() / 2;
    frames.push_back(Frame{audio.start_sample, std::move(audio.bytes)});
    if (!connected) trim();
  }
  return Next::go_on;
}

// Losing audio from the front keeps the remainder contiguous up to the newest chunk. With a
// capacity of 41 and 60 frames held, the first 19 go and the next start names the twentieth.
void LiveBacklog::trim() {
  while (frames.size() > capacity) frames.pop_front();
}

// Repeated failures to reconnect stay silent here, because the page has already been told false.
void LiveBacklog::announce(bool now_connected) {
  if (announced == now_connected) return;
  announced = now_connected;
  events->emit(events::LiveConnection{now_connected});
}

namespace {

// What ended a connection.
struct Left {
  bool stopped = false;       // the recording ended; the task ends
  bool reached_ready = false;
};

// One wait of a connection: a command, a server event, or the deadline. When both channels
// hold something, which one is taken first is chosen at random, so neither is favoured. The
// race itself takes nothing (wait_ready), so a losing branch loses no value.
using Turn = std::variant<std::optional<LiveCommand>, std::optional<ServerEvent>, std::monostate>;

// The outer optional is empty when nothing is there yet; an empty optional inside the Turn means
// the channel has ended. Trying for a value before asking is_closed lets queued commands come out
// ahead of that end.
std::optional<Turn> take_command(LiveCommandReceiver& commands) {
  if (auto c = commands.try_receive()) return Turn(std::in_place_index<0>, std::move(c));
  if (commands.is_closed()) return Turn(std::in_place_index<0>, std::nullopt);
  return std::nullopt;
}

std::optional<Turn> take_server(runtime::Receiver<ServerEvent>& server) {
  if (auto e = server.try_receive()) return Turn(std::in_place_index<1>, std::move(e));
  if (server.is_closed()) return Turn(std::in_place_index<1>, std::nullopt);
  return std::nullopt;
}

// Looks at both channels before the clock, so a passed deadline is reported only when neither has
// anything to take. Waking up proves nothing by itself, hence the loop looks again after each
// wait.
Task<Turn> next_turn(LiveCommandReceiver& commands, runtime::Receiver<ServerEvent>& server,
                     Clock::time_point deadline, bool commands_first) {
  for (;;) {
    auto first = commands_first ? take_command(commands) : take_server(server);
    if (first) co_return std::move(*first);
    auto second = commands_first ? take_server(server) : take_command(commands);
    if (second) co_return std::move(*second);
    if (Clock::now() >= deadline) co_return Turn(std::in_place_index<2>);
    co_await (commands.wait_ready() || server.wait_ready() || runtime::sleep_until(deadline));
  }
}

class Stream {
 public:
  explicit Stream(LiveStreamArgs args)
      : args_(std::move(args)),
        config_(args_.config),
        backlog_(config_.backlog, args_.events),
        rng_(std::random_device{}()) {}

  Task<void> run() {
    // Shown to the page before anything else: the stream is not usable yet.
    args_.events->emit(events::LiveConnection{false});
    auto delay = config_.backoff_initial;
    LiveEndpoint endpoint;
    bool valid = parse_endpoint(args_.url, endpoint);
    for (;;) {
      Left left;
      std::shared_ptr<LiveSocket> socket;
      std::string failure;
      // A bad address is treated like a failed opening instead of ending the task, so commands are
      // still consumed and the backlog stays bounded until the recording ends.
      if (!valid) {
        failure = "주소가 올바르지 않습니다";
      } else {
        socket = make_live_socket(co_await asio::this_coro::executor, endpoint, args_.tls);
        std::optional<std::string> opened = co_await open_or_stop(socket);
        if (!opened) {
          // The detached opener still holds the socket; dropping it makes the pending open finish
          // with an error.
          socket->drop();
          break;
        }
        failure = std::move(*opened);
      }
      if (!failure.empty()) {
        log::warn(log::kLive, "실시간 연결 실패: {}", failure);
      } else {
        left = co_await run_connection(socket);
        if (left.stopped) break;
      }
      if (socket) socket->drop();
      // Only a connection that got as far as ready resets the wait. With 50 ms initial and 400 ms
      // maximum, failed attempts wait 50, 100, 200, 400, 400 ms.
      if (left.reached_ready) delay = config_.backoff_initial;
      backlog_.connected = false;
      // Frames gathered while waiting for ready were kept without a bound, so the capacity is
      // applied again here.
      backlog_.trim();
      backlog_.announce(false);
      bool stop = co_await wait_or_stop(Clock::now() + delay);
      if (stop) break;
      delay = std::min(delay * 2, config_.backoff_max);
    }
    backlog_.announce(false);
  }

 private:
  // The opening's result (empty text on success), or nullopt when the recording ended first.
  Task<std::optional<std::string>> open_or_stop(std::shared_ptr<LiveSocket> socket) {
    auto [done_tx, done_rx] = runtime::oneshot<std::string>();
    // Captures nothing and takes all it needs as parameters, which live in the coroutine's own
    // frame: the opener can outlast this function when a Stop arrives first.
    auto opener = [](std::shared_ptr<LiveSocket> s, LiveConfig::Duration limit,
                     runtime::OneShotSender<std::string> done) -> Task<void> {
      std::string outcome = co_await s->open(limit);
      done.send(std::move(outcome));
    };
    // Runs on the task's own executor, as the socket demands, yet separately, so commands can be
    // taken while the opening is pending.
    asio::co_spawn(co_await asio::this_coro::executor,
                   opener(socket, config_.connect_timeout, std::move(done_tx)), asio::detached);
    // Only the commands are taken inside the race; the opening's result is taken after it.
    for (;;) {
      co_await (done_rx.wait_ready() || args_.commands.wait_ready());
      // Commands go first, so a Stop already queued wins over an opening that has just succeeded.
      while (auto command = take_command(args_.commands)) {
        auto& c = std::get<0>(*command);
        if (backlog_.apply(std::move(c)) == LiveBacklog::Next::stop) co_return std::nullopt;
      }
      if (auto outcome = done_rx.try_receive()) co_return std::move(*outcome);
      // Settled with nothing to receive means the opener went away without a result; this counts
      // as a failed opening and is retried.
      if (done_rx.is_settled()) co_return std::string("연결이 끊겼습니다");
    }
  }

  // True when the recording ended during the wait.
  Task<bool> wait_or_stop(Clock::time_point until) {
    for (;;) {
      while (auto command = take_command(args_.commands)) {
        auto& c = std::get<0>(*command);
        if (backlog_.apply(std::move(c)) == LiveBacklog::Next::stop) co_return true;
      }
      // The end time is absolute, so commands arriving during the wait wake the loop without
      // shortening or extending the back-off.
      if (Clock::now() >= until) co_return false;
      co_await (runtime::sleep_until(until) || args_.commands.wait_ready());
    }
  }

  // The message only views its bytes, so callers keep the string or frame in a local until this
  // returns. False means the failure is already logged and the connection must be left.
  Task<bool> send(const std::shared_ptr<LiveSocket>& socket, Outgoing message) {
    bool sent = co_await send_with_timeout(socket, message, config_.send_timeout);
    co_return sent;
  }

  Task<Left> run_connection(std::shared_ptr<LiveSocket> socket) {
    backlog_.connected = true;
    // The server is told the sample of the first audio it will get: the oldest held frame, or the
    // position after the newest chunk when none is held. If chunks 5 to 24 of 1920 samples are
    // held, that is 5 * 1920 = 9600.
    std::uint64_t start =
        backlog_.frames.empty() ? backlog_.position : backlog_.frames.front().start_sample;
    Left left;
    std::string auth = auth_text(args_.token);
    std::string start_message = start_text(start);
    std::string pause_message = pause_text();
    if (!co_await send(socket, TextMessage{auth})) co_return left;
    if (!co_await send(socket, TextMessage{start_message})) co_return left;
    // A new connection knows nothing of a pause sent on an earlier one or made while disconnected,
    // so it is told again.
    if (backlog_.paused && !co_await send(socket, TextMessage{pause_message})) co_return left;

    auto [server_tx, server_rx] = runtime::unbounded_channel<ServerEvent>();
    socket->start_reading(std::move(server_tx));
    bool ready = false;
    auto now = Clock::now();
    auto ready_deadline = now + config_.ready_timeout;
    auto next_tick = now + config_.keepalive_interval;
    auto last_heard = now;

    for (;;) {
      // Keep-alive runs before ready too, so the nearer of the two deadlines counts until then.
      auto deadline = ready ? next_tick : std::min(next_tick, ready_deadline);
      Turn turn = co_await next_turn(args_.commands, server_rx, deadline, coin_(rng_) != 0);
      left.reached_ready = ready;
      if (turn.index() == 2) {
        now = Clock::now();
        if (!ready && now >= ready_deadline) {
          log::warn(log::kLive, "서버가 ready를 보내지 않았습니다");
          co_return left;
        }
        if (now >= next_tick) {
          // Advances from the planned time, not from now, so late wake-ups do not add up to a
          // drift.
          next_tick += config_.keepalive_interval;
          // Silence is judged only at ticks. With a 100 ms interval, a 350 ms limit and nothing
          // heard since 0, the ticks at 100, 200 and 300 send Pings and the one at 400 leaves.
          if (now - last_heard > config_.silence_limit) {
            log::warn(log::kLive, "서버 응답이 없어 실시간 연결을 다시 맺습니다");
            co_return left;
          }
          if (!co_await send(socket, PingMessage{})) co_return left;
        }
        continue;
      }
      if (turn.index() == 1) {
        auto& event = std::get<1>(turn);
        if (!event || std::holds_alternative<ServerEnd>(*event)) co_return left;
        if (auto* failed = std::get_if<ServerReadError>(&*event)) {
          log::warn(log::kLive, "실시간 연결 오류: {}", failed->message);
          co_return left;
        }
        last_heard = Clock::now();
        auto* text = std::get_if<ServerText>(&*event);
        if (!text) continue;
        // The call stands before the ready test so that texts are still forwarded after ready; a
        // second ready then changes nothing.
        if (!forward_server_text(text->text, *args_.events) || ready) continue;
        ready = true;
        left.reached_ready = true;
        backlog_.announce(true);
        // Commands arriving during this flush stay in their channel, so newer chunks cannot get
        // ahead of the held ones.
        while (!backlog_.frames.empty()) {
          auto frame = std::move(backlog_.frames.front());
          backlog_.frames.pop_front();
          if (!co_await send(socket, BinaryMessage{frame.bytes})) co_return left;
        }
        continue;
      }
      auto& command = std::get<0>(turn);
      if (!command || std::holds_alternative<commands::Stop>(*command)) {
        co_await stop(socket, server_rx);
        left.stopped = true;
        co_return left;
      }
      if (auto* audio = std::get_if<commands::Audio>(&*command)) {
        // Kept current even for chunks sent directly, since the next connection starts from it
        // when the backlog is empty.
        backlog_.position = audio->start_sample + audio->bytes.size() / 2;
        if (ready) {
          if (!co_await send(socket, BinaryMessage{audio->bytes})) co_return left;
        } else {
          // Not trimmed here: start has already named the oldest held frame, and dropping it would
          // make that position wrong.
          backlog_.frames.push_back(LiveBacklog::Frame{audio->start_sample, std::move(audio->bytes)});
        }
      } else if (std::holds_alternative<commands::Pause>(*command)) {
        // Recorded before the send, so if the send fails the next connection still announces the
        // pause.
        backlog_.paused = true;
        if (!co_await send(socket, TextMessage{pause_message})) co_return left;
      } else {
        backlog_.paused = false;
        std::string resume_message = resume_text();
        if (!co_await send(socket, TextMessage{resume_message})) co_return left;
      }
    }
  }

  // stop, then the server's last texts for stop_drain, then an empty Close within 1 s.
  Task<void> stop(std::shared_ptr<LiveSocket> socket, runtime::Receiver<ServerEvent>& server) {
    std::string stop_message = stop_text();
    if (!co_await send(socket, TextMessage{stop_message})) {
      socket->drop();
      co_return;
    }
    // One fixed end for the whole drain, so a server that keeps sending texts cannot prolong it.
    auto until = Clock::now() + config_.stop_drain;
    for (;;) {
      auto r = co_await (server.receive() || runtime::sleep_until(until));
      if (r.index() == 1) break;
      auto& event = std::get<0>(r);
      if (!event || std::holds_alternative<ServerEnd>(*event) ||
          std::holds_alternative<ServerReadError>(*event)) {
        socket->drop();
        co_return;
      }
      if (auto* text = std::get_if<ServerText>(&*event)) forward_server_text(text->text, *args_.events);
    }
    // The result is ignored because the connection is dropped either way.
    co_await send_with_timeout(socket, CloseMessage{}, std::chrono::seconds(1));
    socket->drop();
  }

  // Declared before the members below because their initialisers read it; the order must stay.
  LiveStreamArgs args_;
  const LiveConfig config_;
  LiveBacklog backlog_;
  std::mt19937 rng_;
  std::uniform_int_distribution<int> coin_{0, 1};
};

}  // namespace

// The Stream lives in this coroutine's frame, which keeps it alive for as long as run and its
// nested coroutines use it.
Task<void> live_stream_task(LiveStreamArgs args) {
  Stream stream(std::move(args));
  co_await stream.run();
}

}  // namespace quorvel::live
