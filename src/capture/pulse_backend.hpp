#pragma once
// SystemAudioBackend: the microphone through the desktop's sound server (PulseAudio, or
// PipeWire's PulseAudio service). Stateless: every call connects afresh, and every opened stream
// has its own connection and event-loop thread, which the stream's destruction stops and joins.
//
// Linux rules on top of the AudioBackend contract:
// - identifiers are "pulse:" followed by the source name;
// - monitor sources (the sound of a speaker) are never listed, opened or taken as the default;
// - a stream never moves to another source: a removed source fails the stream instead;
// - the sound server delivers about every 20 ms.

#include <memory>

#include "capture/audio_backend.hpp"
#include "capture/input_error.hpp"

namespace quorvel::capture {

class SystemAudioBackend final : public AudioBackend {
 public:
  Result<std::vector<InputDevice>> list_inputs() override;
  Result<OpenedInput> open_input(const std::optional<std::string>& device_id,
                                 InputSink sink) override;
};

// The kind of a sound-server error code (PA_ERR_*).
AudioErrorKind pulse_error_kind(int pa_error);

}  // namespace quorvel::capture
