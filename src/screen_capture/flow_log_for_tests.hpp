#pragma once
// For tests: the capture flow's warnings, and the figures a failed capture logs ("화면 캡처가 {} ms
// 만에 실패했습니다 (화면을 찍는 데 {} ms): …"), on the flow's own clock: from the call to its answer,
// and the part of it the pictures took, which the limit does not count.

#include <string>

#include "log/log.hpp"
#include "test_support/log_lines.hpp"

namespace quorvel::screen_capture {

// The capture flow's warnings.
class FlowLog final : public test_support::WarningLines {
 public:
  FlowLog() : WarningLines(log::kScreenCapture) {}
};

// The milliseconds that follow `before` in a failed capture's line; -1 for any other line.
inline long milliseconds_after(const std::string& line, const std::string& before) {
  if (line.rfind("화면 캡처가 ", 0) != 0) return -1;
  const auto from = line.find(before);
  if (from == std::string::npos) return -1;
  const auto begin = from + before.size();
  const auto end = line.find(" ms", begin);
  if (end == std::string::npos) return -1;
  return std::stol(line.substr(begin, end - begin));
}

// From the call to the answer.
inline long failure_milliseconds(const std::string& line) {
  return milliseconds_after(line, "화면 캡처가 ");
}

// The part of it the pictures took.
inline long picture_milliseconds(const std::string& line) {
  return milliseconds_after(line, "화면을 찍는 데 ");
}

}  // namespace quorvel::screen_capture
