#pragma once
// Test support only: runs the X11 programs (xclip, xprop, xwininfo, secret-tool) that check
// from outside what this program did, while the calling thread keeps GLib's main loop running.
// Call from the thread that runs the default main context.

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::desktop_test {

// Runs the default main context until `done` holds or `limit` has passed; false on timeout.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The standard output of a program that exits with 0, run while this thread keeps answering X
// requests (the clipboard's owner must serve the paste).
inline std::optional<std::string> output_of(std::vector<const char*> argv) {
  using namespace std::chrono_literals;
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot run " << argv[0];
    return std::nullopt;
  }
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  bool reading = true;
  const bool finished = pump_until([&] {
    char buffer[4096];
    ssize_t n;
    while (reading && (n = ::read(out[0], buffer, sizeof buffer)) != 0) {
      if (n < 0) return false;  // nothing yet (EAGAIN)
      text.append(buffer, static_cast<std::size_t>(n));
    }
    reading = false;
    return true;
  }, 10s);
  ::close(out[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace quorvel::desktop_test
