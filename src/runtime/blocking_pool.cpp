#include "runtime/blocking_pool.hpp"

#include <pthread.h>

namespace quorvel::runtime {

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads), state_(std::make_shared<State>()) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  state_->jobs.push_back(std::move(job));
  // Idle threads already woken still count as idle until they take a job, so compare with the
  // queue: a job with no idle thread of its own gets a new thread.
  if (state_->jobs.size() > state_->idle && threads_.size() < max_threads_) {
    ++state_->running;
    threads_.emplace_back([state = state_] { work(state); });
  } else {
    state_->work_ready.notify_one();
  }
}

void BlockingPool::work(const std::shared_ptr<State>& state) {
  pthread_setname_np(pthread_self(), "quorvel-block");
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->stopping) break;
    if (state->jobs.empty()) {
      ++state->idle;
      state->work_ready.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      --state->idle;
      continue;
    }
    Job job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = Job();  // release what the job owns before the lock is taken again
    lock.lock();
  }
  --state->running;
  state->thread_ended.notify_all();
}

void BlockingPool::shutdown(std::chrono::milliseconds limit) {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    threads.swap(threads_);
    state_->work_ready.notify_all();
  }
  dropped.clear();
  bool all_ended;
  {
    std::unique_lock lock(state_->mutex);
    auto ended = [&] { return state_->running == 0; };
    if (limit == std::chrono::milliseconds::max()) {
      state_->thread_ended.wait(lock, ended);
      all_ended = true;
    } else {
      all_ended = state_->thread_ended.wait_for(lock, limit, ended);
    }
  }
  for (auto& t : threads) {
    if (all_ended) {
      t.join();
    } else {
      t.detach();
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return threads_.size();
}

}  // namespace quorvel::runtime
