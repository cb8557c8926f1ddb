/*
 * Exercises the lock and the show request with real files, sockets and forked child processes. The
 * children stand in for a second copy of the program and report through their exit status, while
 * the parent turns the GLib main loop by hand so that the listener's callbacks can run.
 */
#include "instance/instance_lock.hpp"

#include "test_support/temp_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cstring>

#include <gtest/gtest.h>

namespace quorvel::instance {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Runs `body` in a child process and returns its exit status.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and static destructors that the child inherited from the test
  // process.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives up after 2000 rounds of at least a millisecond, about two seconds, so a callback that
// never comes cannot hang the test.
void run_loop_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    g_main_context_iteration(nullptr, FALSE);
    ::usleep(1000);
  }
}

TEST(InstanceLock, OneHolderPerDataFolder) {
  TempDir dir;
  auto first = InstanceLock::acquire(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->first, InstanceLock::Outcome::acquired);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kLockFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process is refused while the lock is held...
  EXPECT_EQ(in_child([&] {
              auto other = InstanceLock::acquire(dir.path());
              return other && other->first == InstanceLock::Outcome::held_elsewhere ? 0 : 1;
            }),
            0);
  // ...and takes it once it is released.
  first->second.reset();
  EXPECT_EQ(in_child([&] {
              auto other = InstanceLock::acquire(dir.path());
              return other && other->first == InstanceLock::Outcome::acquired ? 0 : 1;
            }),
            0);

  // The folder is not created on demand: opening the lock file fails, which is an error and not
  // held_elsewhere.
  EXPECT_FALSE(InstanceLock::acquire(dir.path() / "missing"));
}

TEST(InstanceLock, ReplacedImageReleasesTheLock) {
  TempDir dir;
  // The child takes the lock and replaces its image with a shell that asks for it again.
  int status = in_child([&] {
    // Statuses 10 and 11 tell a lock that was not taken from an execl that failed, as execl
    // returns only on failure.
    auto held = InstanceLock::acquire(dir.path());
    if (!held || !held->second) return 10;
    // The shell opens the lock file as descriptor 9 and tries the lock without waiting. It
    // succeeds only if the exec closed the descriptor of the child's own lock.
    std::string script = "exec 9>\"" + (dir.path() / kLockFileName).string() +
                         "\" && flock -n 9 && exit 0 || exit 1";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    return 11;
  });
  EXPECT_EQ(status, 0);
}

TEST(ShowRequestListener, CallsBackForShowRequestsOnly) {
  TempDir dir;
  // A socket file left by a copy that crashed is replaced.
  ::close(::open((dir.path() / kSocketFileName).c_str(), O_CREAT | O_WRONLY, 0600));
  int shows = 0;
  auto listener = ShowRequestListener::start(dir.path(), [&] { ++shows; });
  ASSERT_TRUE(listener) << listener.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kSocketFileName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto send_raw = [&](std::string_view text) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir.path() / kSocketFileName).c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (!text.empty()) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::close(fd);
  };
  // In turn: no bytes at all, five wrong bytes, a longer text that starts like the request, and a
  // request cut short. Nothing accepts until the loop runs, so these and the real request wait in
  // the listen backlog; many more would block in connect.
  for (auto junk : {"", "quit\n", "showme please\n", "sho"}) send_raw(junk);
  // Succeeds before the callback has run, since connecting and sending need only the backlog.
  EXPECT_EQ(in_child([&] { return request_show(dir.path()) ? 0 : 1; }), 0);
  run_loop_until([&] { return shows > 0; });
  // Let the junk connections drain too.
  run_loop_until([] { return false; });
  // Exactly one: the four junk connections added nothing.
  EXPECT_EQ(shows, 1);

  // Destroying the listener deletes the socket file, so a later request finds nothing to connect
  // to.
  listener->reset();
  EXPECT_FALSE(fs::exists(dir.path() / kSocketFileName));
  EXPECT_FALSE(request_show(dir.path()));
}

}  // namespace
}  // namespace quorvel::instance
