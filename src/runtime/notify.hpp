#pragma once
// Notify: a wake-up with one stored permit. notify_one from any thread wakes a waiting coroutine,
// or, when none waits, stores a permit that the next notified() takes at once. Further notifies
// while a permit is stored are absorbed: a burst of wake-ups causes exactly one extra turn.

#include "runtime/wait_set.hpp"

namespace quorvel::runtime {

class Notify {
 public:
  // Any thread; never blocks beyond a short lock.
  void notify_one() {
    waits_.update([this] { permit_ = true; });
  }

  // Completes once a permit is available and takes it. A cancelled wait (for example the loser
  // of `notify.notified() || timer`) leaves the permit in place. Do not nest it in a race of
  // three or more (see Receiver::receive).
  boost::asio::awaitable<void> notified() {
    co_await waits_.take_when<bool>([this]() -> std::optional<bool> {
      if (!permit_) return std::nullopt;
      permit_ = false;
      return true;
    });
  }

 private:
  detail::WaitSet waits_;
  bool permit_ = false;  // guarded by waits_
};

}  // namespace quorvel::runtime
