#pragma once
// Test support only: a call that may block on a FIFO, bounded against a hang.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

namespace quorvel::test_support {

// Which end of the FIFO the call would wait at.
enum class FifoEnd { reader, writer };

// Runs `call` on a thread. Should it still block on the FIFO at `path` after a minute, the test
// fails and the other end is opened from here to let the call go: a reader then sees the end of
// the data once that writer closed, a writer keeps its reader until it is done.
template <class Call>
auto call_unless_blocked(const std::filesystem::path& path, FifoEnd blocked, Call call) {
  auto pending = std::async(std::launch::async, call);
  if (pending.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
    return pending.get();
  }
  ADD_FAILURE() << "blocked on " << path;
  int peer = ::open(path.c_str(), (blocked == FifoEnd::reader ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
  if (blocked == FifoEnd::reader && peer >= 0) {
    ::close(peer);
    peer = -1;
  }
  auto result = pending.get();
  if (peer >= 0) ::close(peer);
  return result;
}

}  // namespace quorvel::test_support
