#pragma once
// SystemAudioBackend: the microphone through the desktop's sound server (PulseAudio, or
// PipeWire's PulseAudio service). Stateless: every call connects afresh, and every opened stream
// has its own connection and event-loop thread, which the stream's destruction stops and joins.
//
// Linux rules on top of the AudioBackend contract:
// - identifiers are "pulse:" followed by the source name;
// - monitor sources (the sound of a speaker) are never listed, opened or taken as the default;
// - a stream never moves to another source: a removed source fails the stream instead;
// - the sound server delivers about every 20 ms;
// - a source whose rate the converter cannot follow in real time is recorded at 48 kHz, which
//   the sound server converts to;
// - every wait for the server is bounded by the wait limit; a server that does not answer in
//   time fails the call (no_microphone, device_not_found or audio, as a missing server does).

#include <chrono>
#include <cstdint>
#include <memory>

#include "capture/audio_backend.hpp"
#include "capture/input_error.hpp"

namespace quorvel::capture {

class SystemAudioBackend final : public AudioBackend {
 public:
  static constexpr std::chrono::milliseconds kDefaultWaitLimit{5000};

  explicit SystemAudioBackend(std::chrono::milliseconds wait_limit = kDefaultWaitLimit)
      : wait_limit_(wait_limit) {}

  Result<std::vector<InputDevice>> list_inputs() override;
  Result<OpenedInput> open_input(const std::optional<std::string>& device_id,
                                 InputSink sink) override;

 private:
  std::chrono::milliseconds wait_limit_;
};

// The rate asked of the server for a source of `native_rate`: the native rate where the
// converter follows it in real time, else kFallbackRate.
inline constexpr std::uint32_t kFallbackRate = 48000;
std::uint32_t stream_rate(std::uint32_t native_rate);

// The kind of a sound-server error code (PA_ERR_*).
AudioErrorKind pulse_error_kind(int pa_error);

}  // namespace quorvel::capture
