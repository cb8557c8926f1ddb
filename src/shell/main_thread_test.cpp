/*
 * Checks the order of posted tasks and their fate once the queue closes. Both tests use the one
 * process-wide queue, which never reopens, so the closing test must come after any test that needs
 * tasks to run.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

// Runs whatever is ready without blocking and stops when an iteration dispatches nothing.
void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThread, PostedTasksRunInOrderOnTheMainThread) {
  record_main_thread();
  std::vector<std::pair<int, int>> ran;  // (thread, step); touched on the main thread only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &ran] {
      EXPECT_FALSE(is_main_thread());
      for (int i = 0; i < 500; ++i) {
        post_to_main([t, i, &ran] {
          EXPECT_TRUE(is_main_thread());
          ran.emplace_back(t, i);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();  // nothing ran yet: the loop was not iterated
  EXPECT_TRUE(ran.empty());
  drain_main_context();
  ASSERT_EQ(ran.size(), 2000u);
  std::vector<int> next(4, 0);
  // Threads may interleave freely; each one's steps must still count 0 to 499 without a gap.
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++);
}

TEST(MainThread, AClosedQueueDestroysWorkUnrun) {
  record_main_thread();
  auto alive = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(post_to_main([alive, &ran] { ran = true; }));
  close_main_queue();  // the queued task goes unrun
  // A count of 1 shows that the queued lambda and its copy of the pointer are gone.
  EXPECT_EQ(alive.use_count(), 1);
  EXPECT_FALSE(post_to_main([alive, &ran] { ran = true; }));
  EXPECT_EQ(alive.use_count(), 1);
  drain_main_context();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel::shell
