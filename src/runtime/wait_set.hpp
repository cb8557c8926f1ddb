#pragma once
// WaitSet: the one building block of the runtime's primitives. The owner keeps its state under
// the WaitSet's mutex; coroutines wait until that state lets them take something. Waking never
// hands a value to a waiter: a woken waiter takes from the state itself, after checking that it
// was not cancelled meanwhile. A waiter cancelled in a race (`a || b`) therefore never swallows a
// value that the winner's caller would have missed.
//
// Coroutines that race a take against something else must run on a strand (Handle::spawn does
// that), so that the cancellation reaches the loser before it can resume and take. A nested race
// decides its inner winner before the outer one: there, race something that takes nothing.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorvel::runtime::detail {

namespace asio = boost::asio;

class WaitSet {
 public:
  WaitSet();
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // Runs `change` under the mutex, then wakes every waiter so that each looks at the state again.
  // Any thread; never blocks beyond the mutex.
  template <class F>
  void update(F&& change) {
    std::list<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      std::forward<F>(change)();
      ++version_;
      woken.swap(waiters_);
    }
    for (auto& w : woken) complete(std::move(w), {});
  }

  // Runs `inspect` under the mutex without waking anyone.
  template <class F>
  decltype(auto) with_lock(F&& inspect) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(inspect)();
  }

  // Waits until `take` (called under the mutex, returning std::optional<R>) yields a value.
  // Throws system_error(operation_aborted) when the waiting coroutine is cancelled; nothing is
  // taken then.
  template <class R, class Take>
  asio::awaitable<R> take_when(Take take) {
    // Never take on the first, synchronous step: a race (`a || b`) completes a branch that ends
    // without suspending only after a post, and a winner decided in between would discard what
    // this one took. After the yield, the take and the branch's completion happen in one step.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (;;) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      std::optional<R> got;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(mutex_);
        got = take();
        seen = version_;
      }
      if (got) co_return std::move(*got);
      co_await async_wait_change(seen, asio::use_awaitable);
    }
  }

  // Drops, without running them, the waiters whose executor belongs to `context`. Called when
  // that context shuts down, so that parked coroutines are destroyed with it.
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  void drop_waiters_of(const asio::execution_context* context, std::vector<Handler>& out);

 private:
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    asio::cancellation_slot slot;
    asio::any_io_executor executor;
    asio::execution_context* context;
  };

  class Canceller {
   public:
    Canceller(WaitSet* set, std::uint64_t id) : set_(set), id_(id) {}
    void operator()(asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) set_->cancel(id_);
    }

   private:
    WaitSet* set_;
    std::uint64_t id_;
  };

  template <class Token>
  auto async_wait_change(std::uint64_t seen, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, seen](auto handler) {
          asio::any_io_executor executor = asio::get_associated_executor(handler);
          auto* context = &asio::query(executor, asio::execution::context);
          register_context(*context);
          std::unique_lock lock(mutex_);
          if (version_ != seen) {
            lock.unlock();
            asio::post(asio::append(std::move(handler), boost::system::error_code{}));
            return;
          }
          std::uint64_t id = next_id_++;
          // Erase first: the erased handler connects its own slot to the original one, which
          // would replace a canceller installed there.
          Handler erased(std::move(handler));
          auto slot = asio::get_associated_cancellation_slot(erased);
          if (slot.is_connected()) slot.template emplace<Canceller>(this, id);
          waiters_.push_back(Waiter{id, std::move(erased), slot, executor, context});
        },
        token);
  }

  void cancel(std::uint64_t id);
  static void complete(Waiter waiter, boost::system::error_code ec);
  static void register_context(asio::execution_context& context);

  std::mutex mutex_;
  std::uint64_t version_ = 0;    // guarded by mutex_
  std::uint64_t next_id_ = 0;    // guarded by mutex_
  std::list<Waiter> waiters_;    // guarded by mutex_
};

}  // namespace quorvel::runtime::detail
