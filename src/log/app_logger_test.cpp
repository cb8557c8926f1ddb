/*
 * Checks the logger at three levels: the filter and line format by direct calls, the level limit
 * through the facade, and failed writes in a forked child. The fork keeps the loss of standard
 * error, and any death by signal, away from the test runner.
 */
#include "log/app_logger.hpp"

#include <csignal>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::log {
namespace {

TEST(AppLogger, FilterKeepsOwnRecordsAndEverybodysWarnings) {
  struct Case {
    Level level;
    std::string_view target;
    bool kept;
  };
  // At info only the prefix counts: "quorvel" itself passes and "quorve", one letter short, does
  // not. "webkit" passes on its level alone.
  const Case cases[] = {
      {Level::info, "quorvel_lib::upload", true},
      {Level::info, "hyper::client", false},
      {Level::warn, "hyper::client", true},
      {Level::error, "webkit", true},
      {Level::info, "quorvel", true},
      {Level::info, "quorve", false},
      {Level::info, "", false},
  };
  const AppLogger& logger = AppLogger::instance();
  for (const auto& c : cases) {
    EXPECT_EQ(logger.enabled(c.level, c.target), c.kept) << c.target;
  }
}

TEST(AppLogger, DebugRecordsNeverPassTheFacade) {
  AppLogger::install();
  // The sink's own filter would take this target at debug as it does at info, so the refusal comes
  // from the maximum level that install() sets.
  EXPECT_FALSE(enabled(Level::debug, kUpload));
  EXPECT_TRUE(enabled(Level::info, kUpload));
}

TEST(AppLogger, LineHasPaddedTimeTruncatedMillisAndLevel) {
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  // 9, 5, 3 and 7 are padded to "09", "05", "03" and "007"; 999 below is the largest millisecond
  // value and needs no padding.
  EXPECT_EQ(AppLogger::format_line(t, 7, Level::info, "녹음을 시작했습니다"),
            "[09:05:03.007 INFO] 녹음을 시작했습니다\n");
  EXPECT_EQ(AppLogger::format_line(t, 999, Level::warn, "x"), "[09:05:03.999 WARN] x\n");
}

// Runs `body` in a child whose standard error is `setup_stderr`'s result; returns the wait status.
template <class Body>
int run_child_with_stderr(int (*setup_stderr)(), Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = setup_stderr();
    if (fd >= 0) dup2(fd, STDERR_FILENO);
    if (fd < 0) close(STDERR_FILENO);
    body();
    // Ends the child here, so it never returns into the test framework and runs the remaining
    // tests a second time.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(AppLogger, WritingToAClosedPipeOrNoStreamChangesNothing) {
  // The unary plus turns the lambda into a plain function pointer. Both setups then share one
  // type, which the braced list in the loop needs.
  auto closed_pipe = +[]() -> int {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    close(fds[0]);
    return fds[1];
  };
  auto no_stream = +[]() -> int { return -1; };
  for (auto setup : {closed_pipe, no_stream}) {
    int status = run_child_with_stderr(setup, [] {
      // An ignored SIGPIPE would be inherited through fork and hide a signal that escapes the
      // logger; the default action kills the child.
      signal(SIGPIPE, SIG_DFL);
      AppLogger::install();
      for (int i = 0; i < 3; ++i) error(kLib, "줄 {}", i);
    });
    // Comes first because WEXITSTATUS means something only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(AppLogger, NumbersIgnoreTheProcessLocale) {
  std::tm t{};
  // fmt's default float formatting never uses the locale's decimal separator.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(AppLogger::format_line(t, 0, Level::info, fmt::format("{}", 0.5)),
            "[00:00:00.000 INFO] 0.5\n");
  // The locale belongs to the whole process, so it is set back for the tests that follow.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace quorvel::log
