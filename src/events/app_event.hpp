#pragma once
// AppEvent: what the native side tells the page happened in the background. Producers (the
// capture thread, finishing a recording, the upload worker, the live stream task) hand events to
// the shared EventSink and know nothing of the window framework.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel {

enum class RecordingPhase : unsigned char { recording, paused, stopped };
enum class UploadPhase : unsigned char { pending, uploading, done, failed };

std::string_view phase_name(RecordingPhase phase);
std::string_view phase_name(UploadPhase phase);

namespace events {

struct Level {
  float rms;
  float peak;
};
struct RecordingState {
  RecordingPhase state;
  double elapsed_sec;
};
struct LiveConnection {
  bool connected;
};
// A complete JSON document as the live server sent it; passed on without re-encoding.
struct LiveMessage {
  std::string json;
};
struct UploadState {
  std::string client_id;
  std::string encounter_id;
  UploadPhase state;
  std::optional<std::string> error;
};
struct RecordingError {
  std::string code;  // wire name of an ErrorCode
  std::string message;
};

}  // namespace events

using AppEvent = std::variant<events::Level, events::RecordingState, events::LiveConnection,
                              events::LiveMessage, events::UploadState, events::RecordingError>;

// The event's name ("audio://level", ...).
std::string_view event_name(const AppEvent& event);
// The payload as the page receives it: compact JSON with keys in byte order, floats widened to
// double, non-finite numbers as null; a live message is its own text.
std::string event_payload(const AppEvent& event);

// The one way producers report to the page. emit is called from any thread, also concurrently,
// never blocks on the page and cannot fail from the caller's view.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(AppEvent event) = 0;
};

using EventSinkPtr = std::shared_ptr<EventSink>;

}  // namespace quorvel
