#pragma once
// Starting and stopping capture threads. Both are synchronous: spawn_capture_session returns
// once the new thread has reported whether the device (and the file) could be opened, and stop
// returns once the thread has ended and finished its file. Callers hold the RecorderState lock
// across both and run them off the event loop (they block without a time limit); the capture
// thread never takes that lock.

#include <future>
#include <memory>
#include <thread>

#include "capture/audio_backend.hpp"
#include "events/app_event.hpp"
#include "session/session_channel.hpp"
#include "session/session_control.hpp"

namespace quorvel::session {

// Owns one running capture thread. Exactly one object owns it; destroying a handle that still
// holds its thread stops and joins it as stop does. Movable; not thread-safe itself (its owner's
// lock serialises the callers), while control() may be used from any thread.
class RecorderHandle {
 public:
  RecorderHandle() = default;
  RecorderHandle(RecorderHandle&&) noexcept = default;
  RecorderHandle& operator=(RecorderHandle&& other) noexcept;
  ~RecorderHandle();

  // Ends the session and returns its summary; blocks until the thread has ended. A handle without
  // a thread, or a thread that ended abnormally, gives abnormal_end_summary().
  SessionSummary stop();

  // True when the handle holds no thread or its thread has already returned.
  bool is_finished() const;

  const SessionControlPtr& control() const { return control_; }

  // Sends a Wake without waiting (a full or closed queue is ignored), so that the thread sees a
  // changed flag at once instead of after its receive time-out.
  void wake() const;

 private:
  friend Result<RecorderHandle> spawn_capture_session(capture::AudioBackendPtr, EventSinkPtr,
                                                      SessionConfig);
  SessionChannelPtr sender_;
  SessionControlPtr control_;
  std::thread thread_;
  std::future<SessionSummary> result_;  // an exception in it means the thread ended abnormally
};

// Starts the thread "quorvel-audio" for one session and waits, without a time limit, for its
// start report. On an error report the thread is joined first (the microphone and the file are
// released) and the error returned unchanged.
Result<RecorderHandle> spawn_capture_session(capture::AudioBackendPtr backend, EventSinkPtr events,
                                             SessionConfig config);

// What the commands do to pause and resume; both then wake the thread.
void request_pause(const RecorderHandle& handle);
void request_resume(const RecorderHandle& handle);

}  // namespace quorvel::session
