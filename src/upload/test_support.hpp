#pragma once
// Shared by the upload tests: a log sink that keeps every record, and small file helpers.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace quorvel::upload::test {

struct LoggedLine {
  log::Level level;
  std::string target;
  std::string message;
};

// Installed for its lifetime; keeps records of every level.
class LogCapture final : public log::Sink {
 public:
  LogCapture() {
    log::set_sink(this);
    log::set_max_level(log::Level::debug);
  }
  ~LogCapture() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void flush() override {}
  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quorvel::upload::test
