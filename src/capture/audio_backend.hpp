#pragma once
// AudioBackend is the program's only way to the microphone: it lists the input devices and opens
// an input stream whose callbacks feed an InputSink from the audio layer's own thread. The one
// production implementation is SystemAudioBackend (pulse_backend.hpp); tests use a fake.
//
// Device identifiers have the form "{host}:{endpoint}" (device_id.hpp). A device_id that is
// absent, empty or only white space means the system's default input device.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/app_error.hpp"

namespace quorvel::capture {

namespace input {
// One buffer as the microphone delivered it: 32-bit float, interleaved by channel, at the
// device's own rate and channel count. The message owns the samples.
struct Samples {
  std::vector<float> samples;
};
// A failure of the running stream: device_lost or permission_denied.
struct Error {
  AppError error;
};
// No data; ends the capture thread's current wait early.
struct Wake {};
}  // namespace input

using InputEvent = std::variant<input::Samples, input::Error, input::Wake>;

// Where a running stream delivers its events. Called from the audio layer's threads, one call at
// a time per stream; it must never block.
using InputSink = std::function<void(InputEvent)>;

struct InputDevice {
  std::string id;
  std::string name;  // the identifier text when the layer reports no description
  bool is_default = false;

  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// A running input stream. Destroying it stops the stream and waits for the audio layer's thread:
// once the destructor returns, no callback runs any more and the sink is released.
class InputStream {
 public:
  virtual ~InputStream() = default;
};

struct OpenedInput {
  std::string name;  // display name; empty when unknown (log lines only)
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::unique_ptr<InputStream> stream;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // The input devices in the system's order, with the default one marked. Any thread.
  virtual Result<std::vector<InputDevice>> list_inputs() = 0;

  // Opens and starts a stream on the device (absent or blank: the default device). On success
  // the stream holds the sink until it is destroyed; on failure no reference to the sink is kept.
  // Any thread; the capture thread is the only production caller.
  virtual Result<OpenedInput> open_input(const std::optional<std::string>& device_id,
                                         InputSink sink) = 0;
};

using AudioBackendPtr = std::shared_ptr<AudioBackend>;

}  // namespace quorvel::capture
