#pragma once
// One WebSocket connection of a live stream, over TCP (ws://) or TLS (wss://) with the shared TLS
// configuration. All calls come from one coroutine strand (the live stream task's), which also
// runs the connection's reader; nothing here is safe to share across strands.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "live/live_config.hpp"
#include "live/live_protocol.hpp"
#include "net/tls_config.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::live {

// What the reader reports. Every one of them is a sign of life except the last two.
struct ServerText {
  std::string text;
};
struct ServerFrame {};  // binary, Ping, Pong, Close or any other frame
struct ServerReadError {
  std::string message;
};
struct ServerEnd {};  // the server closed the connection (closing handshake, EOF, TLS cut)
using ServerEvent = std::variant<ServerText, ServerFrame, ServerReadError, ServerEnd>;

struct TextMessage {
  std::string_view text;
};
struct BinaryMessage {
  std::span<const std::uint8_t> bytes;
};
struct PingMessage {};
struct CloseMessage {};  // a Close frame with neither status code nor reason
using Outgoing = std::variant<TextMessage, BinaryMessage, PingMessage, CloseMessage>;

class LiveSocket {
 public:
  virtual ~LiveSocket() = default;

  // Resolves, connects (TCP no-delay), runs the TLS handshake for wss:// (server name and host
  // name check set) and the WebSocket opening, all within `limit`. Returns the empty text on
  // success, else what went wrong ("연결 시간 초과" for the time limit). Call once.
  virtual runtime::Task<std::string> open(LiveConfig::Duration limit) = 0;

  // Writes one message and waits until it is flushed. The message's memory must stay valid until
  // then. One send at a time.
  virtual runtime::Task<boost::system::error_code> send(Outgoing message) = 0;

  // Starts the one reader of the connection; it stays pending until the connection ends and
  // reports every frame and the outcome to `events`. While it reads, Pings of the server are
  // answered by the WebSocket layer.
  virtual void start_reading(runtime::Sender<ServerEvent> events) = 0;

  // Drops the connection at once, without a closing handshake (the TCP socket is closed, no TLS
  // close_notify). Pending operations end with an error. Idempotent.
  virtual void drop() = 0;
};

// A connection to `endpoint`, not yet opened, using `executor` (the task's strand). `tls` is used
// for wss:// only.
std::shared_ptr<LiveSocket> make_live_socket(boost::asio::any_io_executor executor,
                                             LiveEndpoint endpoint,
                                             std::shared_ptr<const net::TlsConfig> tls);

// Sends with a time limit. A time-out logs "실시간 전송 시간 초과" and drops the connection, any
// other failure logs "실시간 전송 실패: {}"; either returns false and the caller leaves the
// connection. Never retries.
runtime::Task<bool> send_with_timeout(std::shared_ptr<LiveSocket> socket, Outgoing message,
                                      LiveConfig::Duration limit);

}  // namespace quorvel::live
