/*
 * Checks the runtime from outside: how failures are reported, where coroutines resume, how many
 * threads exist and what shutdown leaves behind. Coroutines and blocking jobs record what happened
 * in atomics, latches or a log sink, which the test thread reads. Where no event marks the moment
 * to check, the tests poll up to a deadline or sleep briefly.
 */
#include "runtime/runtime.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/timer.hpp"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

// Keeps each record as "target message". The mutex is needed because a worker thread logs while
// the test thread polls lines(), which returns a copy for that reason.
class CapturingSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(r.target) + " " + std::string(r.message));
  }
  void flush() override {}
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(Runtime, SpawnedTaskThatThrowsIsLoggedAsError) {
  CapturingSink sink;
  // The sink outlives the inner block, whose end joins the workers, and is unset only afterwards,
  // so no worker can log through a dangling pointer.
  log::set_sink(&sink);
  {
    Runtime rt;
    std::atomic<bool> ran{false};
    auto fail = [](std::atomic<bool>* ran) -> Task<void> {
      *ran = true;
      throw std::runtime_error("부서짐");
      // Never reached, but it makes the lambda a coroutine. Without it the body would run during
      // the call to fail() and throw in the test thread instead of inside the spawned task.
      co_return;
    };
    rt.handle().spawn("시험", fail(&ran));
    // Waits up to about 1 s (200 turns of 5 ms) for the worker to log.
    for (int i = 0; i < 200 && sink.lines().empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ran);
  }
  log::set_sink(nullptr);
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_EQ(sink.lines()[0], "quorvel_lib 시험 작업이 예외로 끝났습니다: 부서짐");
}

TEST(Runtime, BlockingWorkYieldsValueOrDescriptionAndResumesOnCallersStrand) {
  Runtime rt;
  auto h = rt.handle();
  auto result = h.block_on([h]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto value = co_await h.blocking([] { return 42; });
    seen.push_back(value ? std::to_string(*value) : value.error());
    auto failed = co_await h.blocking([]() -> int { throw std::runtime_error("장치 없음"); });
    seen.push_back(failed ? "value" : failed.error());
    auto nothing = co_await h.blocking([] {});
    seen.push_back(nothing ? "void" : nothing.error());
    auto ex = co_await asio::this_coro::executor;
    // target() gives null when the executor has another type, so "strand" is recorded only if the
    // coroutine has a strand and is running on it after three trips through the pool.
    auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
    seen.push_back(strand && strand->running_in_this_thread() ? "strand" : "elsewhere");
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"42", "장치 없음", "void", "strand"}));
}

TEST(Runtime, BlockingJobsThatWaitOnEachOtherAllRun) {
  // Each job blocks until all have started: a fixed small pool would deadlock here.
  constexpr int kJobs = 24;
  // Two workers suffice because the waiting happens on pool threads; the default limit of 64
  // leaves room for all 24 jobs.
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto h = rt.handle();
  std::latch all_started(kJobs);
  std::atomic<int> done{0};
  Notify finished;
  // Coroutine lambdas that outlive their statement take parameters, never captures.
  auto job = [](Handle h, std::latch* started, std::atomic<int>* done, Notify* finished) -> Task<void> {
    co_await h.blocking([started] { started->arrive_and_wait(); });
    // The atomic increment gives each task a different number, so exactly one sees 24 and
    // notifies.
    if (++*done == kJobs) finished->notify_one();
  };
  for (int i = 0; i < kJobs; ++i) h.spawn("blocking", job(h, &all_started, &done, &finished));
  // If the last task notifies before this wait begins, the stored permit completes it at once.
  h.block_on([&]() -> Task<void> { co_await finished.notified(); }());
  EXPECT_EQ(done, kJobs);
}

// Lives in a coroutine frame, so its destructor shows that the frame was destroyed even if the
// body never went on.
struct DestroyFlag {
  std::atomic<bool>* flag;
  ~DestroyFlag() { *flag = true; }
};

TEST(Runtime, ShutdownDestroysCoroutinesParkedInPrimitives) {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> resumed{false};
  // Shared with the coroutine so that it survives the runtime and can be notified after the block.
  auto notify = std::make_shared<Notify>();
  {
    Runtime rt;
    std::latch parked(1);
    auto park = [](std::atomic<bool>* destroyed, std::atomic<bool>* resumed, std::latch* parked,
                   std::shared_ptr<Notify> notify) -> Task<void> {
      DestroyFlag guard{destroyed};
      parked->count_down();
      co_await notify->notified();
      *resumed = true;
    };
    rt.handle().spawn("parked", park(&destroyed, &resumed, &parked, notify));
    parked.wait();
    // The latch opens just before the co_await, so this pause gives the coroutine time to suspend
    // there.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(resumed);
  notify->notify_one();  // the primitive outlives the runtime and still works
}

// Threads named like the runtime's workers.
int worker_threads_running() {
  // Linux lists each thread of the process under /proc/self/task, with its name in `comm`.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "quorvel-rt";
  }
  return n;
}

// The worker count follows the work, not the machine: the same on two cores and on thirty-two.
TEST(Runtime, StartsTheSameWorkerCountOnEveryMachine) {
  // Taken as a baseline so that only threads started by this runtime are counted.
  int before = worker_threads_running();
  Runtime rt;
  // Each worker names itself once it runs.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (worker_threads_running() - before < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // The loop ends as soon as four are seen; the extra pause lets a surplus worker show up before
  // the exact count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(worker_threads_running() - before, 4);
  EXPECT_EQ(kDefaultWorkerThreads, 4u);
}

TEST(BlockingPool, ShutdownWithLimitLeavesAStuckJobBehind) {
  // Shared with the job, because its detached thread may still read the flag after this test has
  // returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  BlockingPool pool(4);
  std::latch started(1);
  pool.post(BlockingPool::Job([&started, release] {
    started.count_down();
    while (!*release) std::this_thread::sleep_for(1ms);
  }));
  started.wait();
  auto before = std::chrono::steady_clock::now();
  // The job is still running after 50 ms, so its thread is detached instead of joined.
  pool.shutdown(50ms);
  // Far above the 50 ms limit to allow for a slow machine, yet an unbounded wait would never
  // return, as the flag is set only afterwards.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  *release = true;
  std::atomic<bool> ran{false};
  pool.post(BlockingPool::Job([&] { ran = true; }));  // dropped after shutdown
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel::runtime
