#pragma once
// AppLogger is the application's one log sink. It keeps everybody's errors and warnings and the
// application's own records (targets beginning with "quorvel"), and writes each kept record as
// one line "[HH:MM:SS.mmm LEVEL] message" on the standard error stream. There is no log file.
//
// The one instance is `AppLogger::instance()`; it has no state and is never destroyed.
// A failed write (no stream, a closed pipe) is ignored and never raises SIGPIPE.

#include <ctime>
#include <string>

#include "log/log.hpp"

namespace quorvel::log {

class AppLogger final : public Sink {
 public:
  static AppLogger& instance();
  // Installs the instance as the facade's sink with maximum level info.
  static void install();

  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;
  void flush() override {}

  // The line for a record at the given local time and millisecond, with its trailing newline.
  static std::string format_line(const std::tm& local, int millis, Level level,
                                 std::string_view message);
};

}  // namespace quorvel::log
