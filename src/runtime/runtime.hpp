#pragma once
// The asynchronous runtime: worker threads running one io_context for coroutines (command tasks,
// the upload worker, live streams) and a separate blocking pool for work that blocks.
//
//   runtime::Runtime rt;                       // owner: start-up builds one, exit destroys it
//   runtime::Handle h = rt.handle();           // copyable; any thread
//   h.spawn("upload worker", upload_worker(service));
//   auto r = co_await h.blocking([] { return read_file(path); });   // inside a coroutine
//
// Every spawned coroutine runs on its own strand: its steps (and the branches of `a || b` inside
// it) never run at the same time, yet different coroutines run in parallel. Coroutines may race
// primitives of this module against timers with asio's awaitable operators
// (<boost/asio/experimental/awaitable_operators.hpp>, `using namespace` it in the .cpp) without
// losing values in a race of two; for more, race wait_ready() (see channel.hpp). Never hold a std::mutex across a co_await: the coroutine may resume on another
// thread.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <tl/expected.hpp>

#include "runtime/blocking_pool.hpp"

namespace quorvel::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// What blocking work yields: its value, or the runtime's description of why it did not complete
// (the text of the exception it ended with).
template <class T>
using Blocking = tl::expected<T, std::string>;

// Worker threads sized for the work, not the machine: it is almost all waiting on the network,
// and what ties threads up is pause, resume and status, which wait on a worker for the recorder
// lock while a start or stop holds it. Three of them plus one that keeps the live streams, the
// upload worker and the other commands going. More do not pay (bench.runtime_workers: loopback
// round trips get no faster, and from eight workers on they get slower).
inline constexpr unsigned kDefaultWorkerThreads = 4;

struct RuntimeOptions {
  // Threads that run coroutines; 0 means kDefaultWorkerThreads.
  unsigned worker_threads = kDefaultWorkerThreads;
  // Upper bound of the blocking pool; threads start on demand.
  std::size_t max_blocking_threads = 64;
};

// The text that describes how work ended abnormally.
std::string describe_exception(const std::exception_ptr& error);

namespace detail {
// io_context keeps shutdown() protected; the runtime needs it to destroy parked coroutines while
// handles may still hold the context.
struct Context : asio::io_context {
  using asio::io_context::io_context;
  using asio::execution_context::shutdown;
};
struct Core {
  Context io;
  BlockingPool pool;
  Core(int concurrency, std::size_t max_blocking) : io(concurrency), pool(max_blocking) {}
};
}  // namespace detail

// A copyable reference to the runtime. Keeps the runtime's internals alive, but after the
// Runtime itself is gone nothing runs any more.
class Handle {
 public:
  asio::io_context::executor_type executor() const { return core_->io.get_executor(); }

  // Starts the coroutine detached, on a strand of its own. An exception that ends it is logged
  // as an error naming `what`; it never reaches anything else. Any thread.
  void spawn(std::string_view what, Task<void> task) const;

  // Runs `work` on the blocking pool and resumes the awaiting coroutine with its result. Either
  // the value of `work()`, or, when work ended with an exception, its description. The awaiting
  // coroutine resumes on its own executor.
  template <class F>
  auto blocking(F work) const -> Task<Blocking<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    using Outcome = Blocking<R>;
    // Named locals only: g++ 12 destroys some temporaries of a co_await expression twice.
    auto initiation = [core = core_, work = std::move(work)](auto handler) mutable {
      auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
      core->pool.post(BlockingPool::Job(
          [work = std::move(work), handler = std::move(handler), guard]() mutable {
            Outcome outcome = run_catching<R>(work);
            auto executor = guard.get_executor();
            asio::post(executor,
                       [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                         std::move(handler)(std::move(outcome));
                       });
          }));
    };
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        std::move(initiation), asio::use_awaitable);
    co_return outcome;
  }

  // Runs the coroutine to its end from a thread that is not one of the runtime's (the main
  // thread, a test) and returns its value or rethrows its exception. Never call it from a
  // worker thread or the blocking pool: it would wait for itself.
  template <class T>
  T block_on(Task<T> task) const {
    return asio::co_spawn(asio::make_strand(core_->io), std::move(task), asio::use_future).get();
  }

 private:
  friend class Runtime;
  explicit Handle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  template <class R, class F>
  static Blocking<R> run_catching(F& work) {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        return {};
      } else {
        return work();
      }
    } catch (...) {
      return tl::unexpected(describe_exception(std::current_exception()));
    }
  }

  std::shared_ptr<detail::Core> core_;
};

// Owns the threads. Destroying it stops every coroutine where it stands (a coroutine waiting in
// a primitive of this module is destroyed, not resumed), joins the worker threads and shuts the
// blocking pool down, letting running blocking jobs end first.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const { return Handle(core_); }

  // Stops as the destructor does; later calls do nothing. `blocking_limit` bounds the wait for
  // blocking jobs that are still running. Not from a runtime thread.
  void shutdown(std::chrono::milliseconds blocking_limit = std::chrono::milliseconds::max());

 private:
  std::shared_ptr<detail::Core> core_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace quorvel::runtime
