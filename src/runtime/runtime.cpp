/*
 * Runs coroutines on a fixed set of worker threads that share one io_context. Work spawned here
 * gets its own strand, and an exception that ends it is turned into text and logged. Shutdown
 * stops the workers before it ends the blocking pool and destroys the remaining coroutines.
 */
#include "runtime/runtime.hpp"

#include <pthread.h>

#include <boost/system/system_error.hpp>

#include "log/log.hpp"

namespace quorvel::runtime {

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "알 수 없는 예외";
  }
}

void Handle::spawn(std::string_view what, Task<void> task) const {
  asio::co_spawn(asio::make_strand(core_->io), std::move(task),
                 [name = std::string(what)](std::exception_ptr error) {
                   if (!error) return;
                   log::error(log::kLib, "{} 작업이 예외로 끝났습니다: {}", name,
                              describe_exception(error));
                 });
}

Runtime::Runtime(RuntimeOptions options) {
  unsigned threads = options.worker_threads;
  if (threads == 0) threads = kDefaultWorkerThreads;
  core_ = std::make_shared<detail::Core>(static_cast<int>(threads), options.max_blocking_threads);
  // Without this guard run() would return as soon as no work is pending, and the workers would end
  // before the first spawn.
  keep_running_.emplace(core_->io.get_executor());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([core = core_] {
      pthread_setname_np(pthread_self(), "quorvel-rt");
      core->io.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown(std::chrono::milliseconds blocking_limit) {
  if (stopped_) return;
  stopped_ = true;
  keep_running_.reset();
  core_->io.stop();
  // The workers must be gone before io.shutdown() below, or one could still be running a coroutine
  // whose frame is being destroyed.
  for (auto& t : workers_) t.join();
  workers_.clear();
  core_->pool.shutdown(blocking_limit);
  // Destroys every coroutine still parked, in timers, sockets or this module's primitives.
  core_->io.shutdown();
}

}  // namespace quorvel::runtime
