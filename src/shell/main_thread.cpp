#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvel::shell {
namespace {

std::atomic<std::thread::id> main_thread_id{};

// One queue drained by one idle source keeps posted tasks in order: separate idle sources would
// also run in order today, but GLib does not promise it.
struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  bool scheduled = false;                   // guarded by mutex
  bool closed = false;                      // guarded by mutex
};

MainQueue& main_queue() {
  static MainQueue* queue = new MainQueue;  // never destroyed: threads may post until _exit
  return *queue;
}

gboolean drain(gpointer) {
  auto& queue = main_queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.tasks);
    queue.scheduled = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

}  // namespace

void record_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool is_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void assert_main_thread() {
  if (!is_main_thread()) {
    std::fputs("quorvel: GTK used off the main thread\n", stderr);
    std::abort();
  }
}

bool post_to_main(std::function<void()> task) {
  auto& queue = main_queue();
  bool schedule = false;
  {
    std::unique_lock lock(queue.mutex);
    if (queue.closed) {
      lock.unlock();
      task = nullptr;  // destroyed outside the lock: it may post in turn
      return false;
    }
    queue.tasks.push_back(std::move(task));
    schedule = !queue.scheduled;
    queue.scheduled = true;
  }
  if (schedule) {
    // g_main_context_invoke would run at once on the main thread; an idle source always queues.
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, drain, nullptr, nullptr);
  }
  return true;
}

void close_main_queue() {
  auto& queue = main_queue();
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard lock(queue.mutex);
    queue.closed = true;
    unrun.swap(queue.tasks);
  }
}

}  // namespace quorvel::shell
