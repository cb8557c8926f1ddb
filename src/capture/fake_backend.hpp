#pragma once
// FakeAudioBackend: a scripted microphone for tests of everything above the audio layer. Each
// open_input call asks the script what to do; every stream it opens runs a thread of its own
// that delivers buffers at a set cadence, like an audio layer's stream thread, until it is told
// to go silent, raises an error, or is destroyed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/audio_backend.hpp"

namespace quorvel::capture {

// How one opened fake stream behaves.
struct FakeStreamSpec {
  std::string name = "Fake microphone";
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
  std::size_t frames_per_buffer = 320;  // 20 ms at 16 kHz
  std::chrono::milliseconds period{20};
  float value = 0.25f;    // every sample's value
  bool delivering = true;  // false: a silent device that never delivers
};

// The shared state of one stream, which the test keeps after the backend has handed it out.
class FakeStreamControl {
 public:
  explicit FakeStreamControl(InputSink sink) : sink_(std::move(sink)) {}

  void set_delivering(bool on) { delivering_ = on; }
  bool delivering() const { return delivering_; }
  // Calls the stream's sink directly, as the audio layer's thread would, even after the stream
  // has been closed (a stale forwarder).
  void send(InputEvent event) const { sink_(std::move(event)); }
  // Buffers delivered so far.
  std::size_t delivered() const { return delivered_; }
  bool closed() const { return closed_; }

 private:
  friend class FakeAudioBackend;
  InputSink sink_;
  std::atomic<bool> delivering_{true};
  std::atomic<std::size_t> delivered_{0};
  std::atomic<bool> closed_{false};
};

using FakeStreamControlPtr = std::shared_ptr<FakeStreamControl>;

// One call of open_input as the fake saw it.
struct FakeOpenCall {
  std::optional<std::string> device_id;
  bool opened = false;
};

class FakeAudioBackend final : public AudioBackend {
 public:
  // Decides each open_input: the stream to open, or the error to return. `call` counts from 0.
  using Script =
      std::function<Result<FakeStreamSpec>(const std::optional<std::string>& device_id, int call)>;

  explicit FakeAudioBackend(Script script = nullptr);
  ~FakeAudioBackend() override;

  void set_script(Script script);
  void set_devices(Result<std::vector<InputDevice>> devices);

  Result<std::vector<InputDevice>> list_inputs() override;
  Result<OpenedInput> open_input(const std::optional<std::string>& device_id,
                                 InputSink sink) override;

  std::vector<FakeOpenCall> calls() const;
  // The controls of every stream opened so far, in order.
  std::vector<FakeStreamControlPtr> streams() const;
  FakeStreamControlPtr last_stream() const;
  int live_streams() const { return *live_counter_; }
  // Waits until at least `n` streams were opened; false on time-out.
  bool wait_for_streams(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  class Stream;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script script_;                                  // guarded by mutex_
  Result<std::vector<InputDevice>> devices_;       // guarded by mutex_
  std::vector<FakeOpenCall> calls_;                // guarded by mutex_
  std::vector<FakeStreamControlPtr> streams_;      // guarded by mutex_
  std::shared_ptr<std::atomic<int>> live_counter_;  // shared with the streams
};

}  // namespace quorvel::capture
