#pragma once
// Test support only: tests that change what the system sees (its certificate store, say) do so in
// a private mount namespace of a child process, which needs root (CAP_SYS_ADMIN). Where the
// namespace cannot be made, such a test is skipped with the reason; with
// QUORVEL_REQUIRE_NAMESPACES=1 (CI sets it) it fails instead.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace quorvel::test_support {

// In the calling process: a mount namespace of its own, whose mounts reach no other process.
// The reason when it cannot be made, else nothing.
inline std::optional<std::string> enter_private_mounts() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private in the new namespace: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// Whether this process could make one (tried in a child, so nothing here changes); the reason
// when it cannot.
inline std::optional<std::string> private_mounts_refused() {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    auto refused = enter_private_mounts();
    if (refused) {
      (void)!write(pipe_fds[1], refused->data(), refused->size());
    }
    _exit(refused ? 1 : 0);
  }
  close(pipe_fds[1]);
  std::string reason;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) reason.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return std::string("fork failed");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return reason.empty() ? std::string("the probe process failed") : reason;
}

inline bool private_mounts_required() {
  const char* value = std::getenv("QUORVEL_REQUIRE_NAMESPACES");
  return value && std::string(value) == "1";
}

}  // namespace quorvel::test_support

// At the start of a test that needs a private mount namespace: skips it, with the reason, where
// none can be made, or fails it when QUORVEL_REQUIRE_NAMESPACES=1.
#define QUORVEL_NEEDS_PRIVATE_MOUNTS()                                                          \
  do {                                                                                          \
    if (auto quorvel_refused = ::quorvel::test_support::private_mounts_refused()) {             \
      if (::quorvel::test_support::private_mounts_required()) {                                 \
        FAIL() << "a private mount namespace is required (QUORVEL_REQUIRE_NAMESPACES=1) but " \
                  "refused: "                                                                   \
               << *quorvel_refused;                                                             \
      }                                                                                         \
      GTEST_SKIP() << "needs a private mount namespace, which needs root: "                    \
                   << *quorvel_refused;                                                         \
    }                                                                                           \
  } while (false)
