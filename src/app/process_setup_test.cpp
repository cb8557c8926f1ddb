/*
 * Exercises the process-wide start-up and exit functions in forked children, because they change
 * or end the process that calls them. A child reports through its wait status and what it wrote to
 * standard error, and the parent test asserts on those. Failed steps inside a child return
 * distinct non-zero codes, since a gtest failure recorded there would not reach the parent's
 * results.
 */
#include "app/process_setup.hpp"

#include "app/exit_deadline.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

struct ChildResult {
  // The raw value from waitpid: take the exit code or signal out with the W* macros, after
  // WIFEXITED or WIFSIGNALED.
  int status = 0;
  std::string err;  // what the child wrote to standard error
};

// Runs `body` in a child process whose standard error is a pipe read here.
ChildResult in_child(const std::function<int()>& body) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit at the latest, so it never returns into gtest to run the
  // remaining tests a second time.
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::_exit(body());
  }
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now; while it stayed open, the read loop would never see
  // end of file. Reading to the end before waitpid also keeps a child that fills the pipe from
  // blocking for ever.
  ChildResult result;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) result.err.append(buffer, n);
  ::close(pipe_fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

// Gives an empty string for a closed descriptor, whose link cannot be read. readlink adds no
// terminator, so the length comes from its result.
std::string link_of(int fd) {
  char target[PATH_MAX] = {};
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, n) : "";
}

TEST(ProcessSetup, ClosedStandardStreamsLandOnDevNull) {
  auto result = in_child([] {
    ::close(0);
    ::close(2);
    prepare_process();
    if (link_of(0) != "/dev/null" || link_of(2) != "/dev/null") return 1;
    // The next file opened gets a descriptor above the standard ones.
    int fd = ::open("/proc/self/status", O_RDONLY);
    // A failed open gives -1 and so ends as code 2 as well.
    return fd > 2 ? 0 : 2;
  });
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
}

TEST(ProcessSetup, WritingToAClosedPipeDoesNotKill) {
  auto result = in_child([] {
    prepare_process();
    int fds[2];
    if (::pipe(fds) != 0) return 3;
    ::close(fds[0]);
    // With the default action of SIGPIPE this write would kill the child, and WIFEXITED would be
    // false in the parent.
    ssize_t n = ::write(fds[1], "x", 1);
    return n == -1 && errno == EPIPE ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
}

TEST(ProcessSetup, NewFilesArePrivate) {
  auto result = in_child([] {
    prepare_process();
    char dir[] = "/tmp/process_setup_test.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 3;
    std::string file = std::string(dir) + "/f";
    // Asks for 0666 so that the mask has something to remove: 0666 & ~077 = 0600.
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0666);
    struct stat st {};
    ::fstat(fd, &st);
    ::unlink(file.c_str());
    ::rmdir(dir);
    return (st.st_mode & 0777) == 0600 ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.status;
}

TEST(ProcessSetup, FatalStopWritesTheMessageAndAborts) {
  auto result = in_child([]() -> int { fatal_stop("Quorvel를 시작하지 못했습니다: cannot open display"); });
  ASSERT_TRUE(WIFSIGNALED(result.status));
  EXPECT_EQ(WTERMSIG(result.status), SIGABRT);
  EXPECT_EQ(result.err, "Quorvel를 시작하지 못했습니다: cannot open display\n");
}

TEST(ProcessSetup, ExitSignalsEndTheLoopTheOrdinaryWay) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    auto result = in_child([signal]() -> int {
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      route_exit_signals([loop] { g_main_loop_quit(loop); });
      // The signal is sent from inside the running loop, so the quit it causes meets a loop that
      // can end.
      g_timeout_add(50, [](gpointer s) -> gboolean {
        ::kill(::getpid(), GPOINTER_TO_INT(s));
        return G_SOURCE_REMOVE;
      }, GINT_TO_POINTER(signal));
      g_main_loop_run(loop);
      if (::write(2, "exit handler ran", 16) != 16) return 1;
      end_process(7);
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << strsignal(signal);
    // Code 7 comes only from end_process after the loop; an unhandled signal would show as
    // WIFSIGNALED instead.
    EXPECT_EQ(WEXITSTATUS(result.status), 7);
    EXPECT_EQ(result.err, "exit handler ran");
  }
}

// A saving that never ends still ends the process, with the code it was to end with; one that
// ends in time is left alone.
TEST(ExitDeadline, EndsAProcessWhoseSavingHangs) {
  auto hung = in_child([]() -> int {
    // The message prints whole seconds by integer division: 1000 / 1000 gives the 1 expected
    // below.
    end_process_after(std::chrono::milliseconds(1000), 7);
    for (;;) ::pause();
  });
  EXPECT_TRUE(WIFEXITED(hung.status) && WEXITSTATUS(hung.status) == 7) << hung.status;
  EXPECT_EQ(hung.err, "저장이 1초 안에 끝나지 않아 그대로 끝냅니다.\n");

  auto in_time = in_child([]() -> int {
    end_process_after(std::chrono::seconds(60), 7);
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(in_time.status) && WEXITSTATUS(in_time.status) == 0) << in_time.status;
  EXPECT_EQ(in_time.err, "");
}

}  // namespace
}  // namespace quorvel::app
