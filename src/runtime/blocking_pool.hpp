#pragma once
// BlockingPool: threads for work that blocks (files, devices, the credential store). Threads are
// started on demand, one whenever a job arrives and no thread is idle, up to max_threads, and then
// stay until shutdown. The limit is far above what the program keeps busy at once, so a job that
// waits long on a device never holds up the jobs of other commands.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::runtime {

class BlockingPool {
 public:
  using Job = std::packaged_task<void()>;

  explicit BlockingPool(std::size_t max_threads);
  // Shuts down with no time limit.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; any thread. After shutdown the job is destroyed without running.
  void post(Job job);

  // Drops the queued jobs, lets running ones finish and joins their threads, waiting at most
  // `limit`; threads still busy after it are left to end on their own (they own nothing of the
  // pool's that could go away under them).
  void shutdown(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

  std::size_t thread_count() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable thread_ended;
    std::deque<Job> jobs;        // guarded by mutex
    std::size_t idle = 0;        // guarded by mutex
    std::size_t running = 0;     // threads not yet ended; guarded by mutex
    bool stopping = false;       // guarded by mutex
  };
  static void work(const std::shared_ptr<State>& state);

  const std::size_t max_threads_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;  // guarded by state_->mutex
};

}  // namespace quorvel::runtime
