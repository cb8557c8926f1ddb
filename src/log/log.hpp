#pragma once
// The process-wide logging facade: levels, a target per record (the module path of the code that
// logs), a maximum level and one installable sink. Any thread may log at any time.
//
//   log::info(log::kUpload, "대기 중인 녹음 {}개를 불러왔습니다", n);
//
// Records above the maximum level, or refused by the sink's filter, are dropped before any
// formatting.

#include <string_view>

#include <fmt/format.h>

namespace quorvel::log {

// In falling severity.
enum class Level { error, warn, info, debug, trace };

std::string_view level_name(Level level);

// Targets of the application's own code.
inline constexpr std::string_view kLib = "quorvel_lib";
inline constexpr std::string_view kSession = "quorvel_lib::session";
inline constexpr std::string_view kRecorder = "quorvel_lib::recorder";
inline constexpr std::string_view kCapture = "quorvel_lib::capture";
inline constexpr std::string_view kUpload = "quorvel_lib::upload";
inline constexpr std::string_view kLive = "quorvel_lib::live";
inline constexpr std::string_view kNet = "quorvel_lib::net";
inline constexpr std::string_view kScreenCapture = "quorvel_lib::screen_capture";
inline constexpr std::string_view kScreenSource = "quorvel_lib::screen_capture::source";

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the sink for the rest of the process. The sink must outlive every thread that logs;
// installing again replaces it (tests only). Thread-safe.
void set_sink(Sink* sink);
void set_max_level(Level level);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::debug, target, format, std::forward<Args>(args)...);
}

}  // namespace quorvel::log
