#pragma once
// For tests: the warnings one log target wrote, kept in order. Any thread may log into it.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace quorvel::test_support {

class WarningLines : public log::Sink {
 public:
  explicit WarningLines(std::string_view target) : target_(target) {}

  bool enabled(log::Level level, std::string_view target) const override {
    return level == log::Level::warn && target == target_;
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
  const std::string target_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quorvel::test_support
