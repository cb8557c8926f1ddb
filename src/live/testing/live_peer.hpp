#pragma once
// Test support: the scripted python3-websockets peer (live_server.py) as a child process on
// 127.0.0.1, stopped, frozen and thawed by its PID, and what it logged.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::live::testing {

struct PeerOptions {
  nlohmann::json script = nlohmann::json::object();
  int port = 0;  // 0: a free one
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
};

class LivePeer {
 public:
  // Starts the server and waits until it listens. Throws when it cannot.
  static std::unique_ptr<LivePeer> start(const std::filesystem::path& log, PeerOptions options);
  ~LivePeer();

  int port() const { return port_; }
  void stop();    // SIGKILL and reap
  void freeze();  // SIGSTOP
  void thaw();    // SIGCONT
  // Every entry logged so far.
  std::vector<nlohmann::json> entries() const;
  // Waits until `done(entries())` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  LivePeer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unused_port();

}  // namespace quorvel::live::testing
