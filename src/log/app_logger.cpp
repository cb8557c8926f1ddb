#include "log/app_logger.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

namespace quorvel::log {
namespace {

// Writes all of `text` to `fd`. SIGPIPE is blocked on this thread for the write and a SIGPIPE that
// the write raised is taken back, so a closed pipe costs the line and nothing else.
void write_fully(int fd, std::string_view text) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  bool broken_pipe = false;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }

  if (broken_pipe && !was_pending) {
    const timespec no_wait{0, 0};
    sigtimedwait(&pipe_set, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

AppLogger& AppLogger::instance() {
  // Never destroyed: threads may still log while static destructors run.
  static AppLogger* logger = new AppLogger();
  return *logger;
}

void AppLogger::install() {
  set_sink(&instance());
  set_max_level(Level::info);
}

bool AppLogger::enabled(Level level, std::string_view target) const {
  return level == Level::error || level == Level::warn || target.starts_with("quorvel");
}

void AppLogger::log(const Record& record) {
  if (!enabled(record.level, record.target)) return;
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string line = format_line(local, static_cast<int>(millis.count()), record.level,
                                 record.message);
  std::lock_guard lock(stderr_lock());
  write_fully(STDERR_FILENO, line);
}

std::string AppLogger::format_line(const std::tm& local, int millis, Level level,
                                   std::string_view message) {
  return fmt::format("[{:02}:{:02}:{:02}.{:03} {}] {}\n", local.tm_hour, local.tm_min,
                     local.tm_sec, millis, level_name(level), message);
}

}  // namespace quorvel::log
