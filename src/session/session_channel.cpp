/*
 * Passes events to a capture thread without making their senders wait: an InputForwarder wraps
 * each event with its generation, try_send appends or refuses it, and the receiver takes messages
 * in arrival order until close refuses later ones.
 */
#include "session/session_channel.hpp"

#include "log/log.hpp"

namespace quorvel::session {

SessionChannel::SendResult SessionChannel::try_send(InputMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return SendResult::closed;
    if (queue_.size() >= kCapacity) return SendResult::full;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return SendResult::sent;
}

std::optional<InputMessage> SessionChannel::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate makes a spurious wake-up wait again and returns at once when a message is
  // already queued.
  ready_.wait_until(lock, deadline, [this] { return !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  InputMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::optional<InputMessage> SessionChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  InputMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void SessionChannel::close() {
  // Swapped out so that the queued messages are destroyed after the lock is released.
  std::deque<InputMessage> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

void InputForwarder::operator()(InputEvent event) const {
  // Read before the event is moved away on the next line.
  const bool is_wake = std::holds_alternative<capture::input::Wake>(event);
  const auto result = sender_->try_send(InputMessage{std::move(event), generation_});
  if (result == SessionChannel::SendResult::full && !is_wake) {
    log::warn(log::kSession, "입력 대기열이 가득 차 소리를 버렸습니다");
  }
}

}  // namespace quorvel::session
