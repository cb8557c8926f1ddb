#pragma once
// Failures of the audio layer and how they become the user's messages. Each backend classifies
// its own error codes into an AudioErrorKind once, at its edge; everything above sees only
// AppError.

#include <cstdint>
#include <string>
#include <string_view>

#include "capture/audio_backend.hpp"
#include "error/app_error.hpp"

namespace quorvel::capture {

enum class AudioErrorKind : std::uint8_t {
  device_busy,
  route_changed,
  device_not_available,
  host_unavailable,
  invalid_input,
  permission_denied,
  realtime_refused,
  resource_limit,
  stream_invalidated,
  config_unsupported,
  operation_unsupported,
  xrun,
  unclassified,
  other,
};

// The kind's standard English description.
std::string_view standard_description(AudioErrorKind kind);

// A failure of the audio layer: its kind and its text (the layer's own message, else the kind's
// standard description).
struct AudioLayerError {
  AudioErrorKind kind;
  std::string text;

  static AudioLayerError of_kind(AudioErrorKind kind);
  static AudioLayerError with_text(AudioErrorKind kind, std::string text);
};

// Kinds that a running stream only warns about: route changed, real-time refused, xrun.
bool is_warning_kind(AudioErrorKind kind);

// Access refusal recognised from the text, whatever the kind.
bool is_access_denied(const AudioLayerError& error);

// "마이크 사용 권한이 없습니다. " followed by the advice where to grant access.
AppError permission_denied_error();
// The message of a running stream that failed.
AppError device_lost_error();
// device_busy with its own message.
AppError device_busy_error();

// An error while opening a stream, as the user sees it.
AppError map_input_error(AudioLayerError error);
// An error while listing devices: only the permission kind is told apart.
AppError map_list_error(AudioLayerError error);

// The error callback of a running stream: logs (target quorvel_lib::capture) and, unless the
// kind is only a warning, hands an Error event to the sink. Runs on the audio layer's thread.
void report_input_error(const InputSink& sink, const AudioLayerError& error);

}  // namespace quorvel::capture
