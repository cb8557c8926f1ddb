#pragma once
// The session channel: the only path for data into a capture thread. Many producers (the audio
// layer's callback threads through InputForwarders, the commands through the RecorderHandle)
// send without ever waiting; the capture thread alone receives, with a deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/audio_backend.hpp"

namespace quorvel::session {

using capture::InputEvent;

struct InputMessage {
  InputEvent event;
  std::uint64_t generation = 0;  // of the forwarder that sent it; a Wake's is never looked at
};

// A bounded queue of InputMessages, shared by pointer between its senders and its receiver.
// Thread-safe. A sender holds the lock only to append; the wake-up happens outside it.
class SessionChannel {
 public:
  static constexpr std::size_t kCapacity = 512;

  enum class SendResult { sent, full, closed };

  // Never waits: a full queue or a closed channel refuses the message.
  SendResult try_send(InputMessage message);

  // Receiver only. The next message, or none when `deadline` passes first.
  std::optional<InputMessage> receive_until(std::chrono::steady_clock::time_point deadline);
  // Receiver only. The next message if one is queued.
  std::optional<InputMessage> try_receive();

  // The receiver is gone: later sends are refused and queued messages are dropped.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<InputMessage> queue_;  // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
};

using SessionChannelPtr = std::shared_ptr<SessionChannel>;

// The input sink of one stream: tags each event with the stream's generation and sends it
// without waiting. A full queue drops the buffer with a warning (a Wake silently); a closed one
// drops it silently. Copyable; callable from any thread, concurrently with itself.
class InputForwarder {
 public:
  InputForwarder(SessionChannelPtr sender, std::uint64_t generation)
      : sender_(std::move(sender)), generation_(generation) {}

  void operator()(InputEvent event) const;
  std::uint64_t generation() const { return generation_; }

 private:
  SessionChannelPtr sender_;
  std::uint64_t generation_;
};

}  // namespace quorvel::session
