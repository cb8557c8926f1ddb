#pragma once
// One running copy per data folder. The copy that holds the lock owns the data folder (the upload
// queue, the recordings); a second copy must touch nothing in it. The lock is an exclusive
// flock on ".lock" in the data folder, held until the process ends or replaces its image
// (the descriptor is close-on-exec, so a restarted copy can take it again at once).
//
// The lock holder also listens on ".instance.sock" in the data folder for the one request a
// second copy may make: to show its window.
//
// acquire and request_show: any thread. ShowRequestListener: main thread only (it runs on the
// GLib main loop).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace quorvel::instance {

inline constexpr const char* kLockFileName = ".lock";
inline constexpr const char* kSocketFileName = ".instance.sock";

class InstanceLock {
 public:
  enum class Outcome { acquired, held_elsewhere };

  // Takes the lock in `data_dir`, which must exist. `held_elsewhere` when another process holds
  // it; an error when the lock file cannot be opened or locked for another reason.
  static tl::expected<std::pair<Outcome, std::unique_ptr<InstanceLock>>, std::string> acquire(
      const std::filesystem::path& data_dir);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Asks the copy that holds the lock to show its window. False when it could not be reached.
bool request_show(const std::filesystem::path& data_dir);

class ShowRequestListener {
 public:
  // Listens on the socket in `data_dir` (replacing a stale one) and calls `on_show` on the main
  // thread for every request. Only processes of the same user can connect; anything but the show
  // request is ignored. Requires: the caller holds the InstanceLock of `data_dir`.
  static tl::expected<std::unique_ptr<ShowRequestListener>, std::string> start(
      const std::filesystem::path& data_dir, std::function<void()> on_show);

  ~ShowRequestListener();
  ShowRequestListener(const ShowRequestListener&) = delete;
  ShowRequestListener& operator=(const ShowRequestListener&) = delete;

  struct Impl;

 private:
  explicit ShowRequestListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::instance
