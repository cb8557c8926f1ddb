#pragma once
// An unbounded multi-producer, single-consumer channel. send never blocks and never fails for
// lack of room, so a plain thread (the capture thread) can feed a coroutine without ever waiting
// for it. Values arrive in the order in which they were sent (per sender; sends from different
// threads are ordered by the moment each took the lock).
//
//   auto [tx, rx] = runtime::unbounded_channel<Command>();
//   tx.send(Command{...});                    // any thread
//   while (auto c = co_await rx.receive()) {} // nullopt once every Sender is gone and it is empty

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/wait_set.hpp"

namespace quorvel::runtime {

namespace detail {

template <class T>
struct ChannelState {
  WaitSet waits;
  std::deque<T> items;     // guarded by waits
  std::size_t senders = 1; // guarded by waits
  bool receiver_alive = true;  // guarded by waits
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end; copy it for more producers. The channel counts as closed once every copy is
// gone. Thread-safe: each copy may be used from its own thread.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->waits.with_lock([&] { ++state_->senders; });
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { close(); }

  // Queues the value and wakes the receiver. Returns false, and drops the value, when the
  // receiving end is gone.
  bool send(T value) {
    if (!state_) return false;
    bool delivered = false;
    state_->waits.update([&] {
      if (!state_->receiver_alive) return;
      state_->items.push_back(std::move(value));
      delivered = true;
    });
    return delivered;
  }

  // Gives up this sending end now, as its destruction would.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    state->waits.update([&] { --state->senders; });
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. One coroutine receives at a time. Destroying it drops every queued value;
// later sends report false.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    state_->waits.with_lock([&] {
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    });
  }

  // The oldest value, or nullopt once the channel is closed and empty. Throws
  // system_error(operation_aborted) when the receiving coroutine is cancelled; a value that
  // arrives meanwhile stays queued for the next receive.
  //
  // Safe in a flat race (`a || b`, each side one awaitable of this module or a timer): the loser
  // takes nothing. In a nested race (`a || b || c` is `(a || b) || c`) the inner race's winner
  // can still be discarded by the outer one, value and all: to wait on several sources, race
  // their wait_ready() and take with try_receive() afterwards.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    auto take = [&state]() -> std::optional<std::optional<T>> {
      if (!state->items.empty()) {
        std::optional<T> value(std::move(state->items.front()));
        state->items.pop_front();
        return value;
      }
      // Closed: an empty value, made in place (copying an empty one trips GCC 12's
      // -Wmaybe-uninitialized).
      if (state->senders == 0) return std::optional<std::optional<T>>(std::in_place);
      return std::nullopt;
    };
    std::optional<T> got = co_await state->waits.template take_when<std::optional<T>>(take);
    co_return got;
  }

  // Completes once a value is queued or the channel is closed; takes nothing, so it may lose any
  // race without consequence.
  boost::asio::awaitable<void> wait_ready() {
    auto state = state_;
    auto ready = [&state]() -> std::optional<bool> {
      if (!state->items.empty() || state->senders == 0) return true;
      return std::nullopt;
    };
    co_await state->waits.template take_when<bool>(ready);
  }

  // The oldest value if one is queued; never waits.
  std::optional<T> try_receive() {
    return state_->waits.with_lock([&]() -> std::optional<T> {
      if (state_->items.empty()) return std::nullopt;
      std::optional<T> value(std::move(state_->items.front()));
      state_->items.pop_front();
      return value;
    });
  }

  // True once every Sender is gone and nothing is queued.
  bool is_closed() {
    return state_->waits.with_lock([&] { return state_->senders == 0 && state_->items.empty(); });
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvel::runtime
