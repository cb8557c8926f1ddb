#pragma once
// The body of a capture thread: one run is one session (a consultation recording, a voice clip or
// the level monitor). It opens the input and the file, reports the start once, then loops: pause
// changes, a receive of at most 50 ms, the message, the input watchdog, the timers, the stop
// check. A silent or lost input never ends the session: it pauses in the no-signal state and
// retries the device (the configured one, then the default). Only a failure of the file or the
// pipeline ends it early. Everything here runs on the capture thread; no lock is taken.

#include <future>
#include <optional>

#include "capture/audio_backend.hpp"
#include "events/app_event.hpp"
#include "session/session_channel.hpp"
#include "session/session_control.hpp"

namespace quorvel::session {

// What spawn_capture_session hands to the thread.
struct SessionContext {
  SessionChannelPtr channel;  // the thread receives from it and makes forwarders of it
  SessionConfig config;
  capture::AudioBackendPtr backend;
  EventSinkPtr events;
  SessionControlPtr control;
};

// The one-shot start report: success (no error) or why the session could not start.
using StartReport = std::promise<std::optional<AppError>>;

// Runs the whole session and returns its summary. Sets `report` exactly once, unless an
// exception escapes before it (the caller turns that into the abnormal end).
SessionSummary session_thread_main(SessionContext& context, StartReport& report);

// Sends recording://error with the code's wire name and a copy of the message.
void emit_session_error(EventSink& events, const AppError& error);

}  // namespace quorvel::session
