#pragma once
// For tests: the capture flow's warnings, and the figure a failed capture logs ("화면 캡처가 {} ms
// 만에 실패했습니다: …"), which is the flow's own clock from the call to its answer.

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace quorvel::screen_capture {

class FlowLog final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    return level == log::Level::warn && target == log::kScreenCapture;
  }
  void log(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(record.message);
  }
  void flush() override {}
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The milliseconds of a failed capture's line; -1 for any other line.
inline long failure_milliseconds(const std::string& line) {
  const std::string before = "화면 캡처가 ";
  if (line.rfind(before, 0) != 0) return -1;
  const auto end = line.find(" ms", before.size());
  if (end == std::string::npos) return -1;
  return std::stol(line.substr(before.size(), end - before.size()));
}

}  // namespace quorvel::screen_capture
