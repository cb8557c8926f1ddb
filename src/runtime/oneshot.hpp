#pragma once
// A one-shot value: one side sets it once (from any thread), the other awaits it. Dropping the
// sending side unset wakes the receiver with nullopt.

#include <memory>
#include <optional>
#include <utility>

#include "runtime/wait_set.hpp"

namespace quorvel::runtime {

namespace detail {

template <class T>
struct OneShotState {
  WaitSet waits;
  std::optional<T> value;  // guarded by waits
  bool sender_gone = false;  // guarded by waits
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Sets the value; any thread. Only the first call counts.
  void send(T value) {
    if (!state_) return;
    auto state = std::move(state_);
    state->waits.update([&] {
      state->value.emplace(std::move(value));
      state->sender_gone = true;
    });
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    state->waits.update([&] { state->sender_gone = true; });
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;

  // The value, or nullopt when the sender was dropped without sending. Await it once. A
  // cancelled wait leaves the value for a later receive.
  // In races, the same rule as Receiver::receive.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    auto take = [&state]() -> std::optional<std::optional<T>> {
      if (state->value) {
        std::optional<T> v(std::move(state->value));
        state->value.reset();
        return v;
      }
      if (state->sender_gone) return std::optional<T>();
      return std::nullopt;
    };
    std::optional<T> got = co_await state->waits.template take_when<std::optional<T>>(take);
    co_return got;
  }

  // Completes once the value is set or the sender is gone; takes nothing.
  boost::asio::awaitable<void> wait_ready() {
    auto state = state_;
    auto ready = [&state]() -> std::optional<bool> {
      if (state->value || state->sender_gone) return true;
      return std::nullopt;
    };
    co_await state->waits.template take_when<bool>(ready);
  }

  // True once the value is set or the sender is gone.
  bool is_settled() {
    return state_->waits.with_lock([&] { return state_->value || state_->sender_gone; });
  }

  // The value if it is set; never waits.
  std::optional<T> try_receive() {
    return state_->waits.with_lock([&]() -> std::optional<T> {
      std::optional<T> v(std::move(state_->value));
      state_->value.reset();
      return v;
    });
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace quorvel::runtime
