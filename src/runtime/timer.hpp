#pragma once
// Sleeping inside a coroutine, on a steady (monotonic) clock. A cancelled sleep (the loser of
// `a || sleep_for(...)`) throws system_error(operation_aborted).

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::runtime {

using Clock = std::chrono::steady_clock;

inline boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> sleep_for(Clock::duration duration) {
  co_await sleep_until(Clock::now() + duration);
}

}  // namespace quorvel::runtime
