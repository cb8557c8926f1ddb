#pragma once
// The closing lines of a benchmark: one line per figure, with its target and whether it was met,
//
//   median chunk latency: 0.412 ms (target < 2 ms) ok
//
// and the benchmark's exit status, which is 1 when any figure missed its target.

#include <cstdio>
#include <string>

namespace quorvel::bench {

class Targets {
 public:
  enum class Op { less, at_most };

  // Prints the figure's line and remembers a miss. `unit` may be empty.
  void check(const std::string& figure, double value, Op op, double target,
             const std::string& unit = "") {
    const bool met = op == Op::less ? value < target : value <= target;
    const std::string suffix = unit.empty() ? "" : " " + unit;
    std::printf("%s: %.3f%s (target %s %g%s) %s\n", figure.c_str(), value, suffix.c_str(),
                op == Op::less ? "<" : "<=", target, suffix.c_str(), met ? "ok" : "missed");
    std::fflush(stdout);
    missed_ = missed_ || !met;
  }

  int exit_code() const { return missed_ ? 1 : 0; }

 private:
  bool missed_ = false;
};

}  // namespace quorvel::bench
