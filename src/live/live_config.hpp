#pragma once
// LiveConfig: the durations of a recording's live stream. Production uses the defaults; tests
// pass scaled-down values and drive the same code against real servers.

#include <chrono>
#include <cstddef>

namespace quorvel::live {

struct LiveConfig {
  using Duration = std::chrono::steady_clock::duration;
  // Opening one connection: name resolution, TCP, TLS and upgrade.
  Duration connect_timeout = std::chrono::seconds(10);
  // Waiting for `ready` after the opening messages went out.
  Duration ready_timeout = std::chrono::seconds(10);
  // Sending any one message.
  Duration send_timeout = std::chrono::seconds(5);
  // First reconnect wait, and the wait after a connection that had reached `ready`.
  Duration backoff_initial = std::chrono::milliseconds(500);
  Duration backoff_max = std::chrono::seconds(15);
  Duration keepalive_interval = std::chrono::seconds(15);
  // Longest time without any frame from the server.
  Duration silence_limit = std::chrono::seconds(45);
  // How long the server's last messages are read after `stop`.
  Duration stop_drain = std::chrono::seconds(3);
  // Audio kept while no connection streams; sets the backlog's capacity.
  Duration backlog = std::chrono::seconds(5);
};

// Whole milliseconds of `backlog` divided by the 120 ms of a chunk, at least 1: 41 for 5 s.
std::size_t backlog_capacity(LiveConfig::Duration backlog);

}  // namespace quorvel::live
