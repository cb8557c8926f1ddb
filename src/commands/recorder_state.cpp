/*
 * Holds what the recorder commands share and ends whatever occupies the microphone. The running
 * activity and the wanted monitor device sit in slots that are reached by handing the lock from
 * lock() to slots(). The three public ways to end an activity differ in what they spare: one ends
 * just a monitor, one leaves a recording running, and the one for exit finishes a recording into
 * the upload queue.
 */
#include "commands/recorder_state.hpp"

#include <cassert>

#include "live/live_event_gate.hpp"
#include "recorder/finish_recording.hpp"
#include "upload/upload_service.hpp"

namespace quorvel::commands {

RecorderState::RecorderState(runtime::Handle runtime, std::filesystem::path data_dir,
                             session::SessionTimings session_timings,
                             live::LiveConfig live_config, capture::AudioBackendPtr audio,
                             EventSinkPtr events, std::shared_ptr<upload::UploadService> uploads,
                             std::shared_ptr<const net::TlsConfig> tls)
    : runtime(std::move(runtime)),
      data_dir(std::move(data_dir)),
      session_timings(session_timings),
      live_config(live_config),
      audio(std::move(audio)),
      events(std::move(events)),
      uploads(std::move(uploads)),
      tls(std::move(tls)),
      live_events(std::make_shared<live::LiveEventGate>()) {}

RecorderState::~RecorderState() = default;

recorder::FinishedRecordingQueue& RecorderState::upload_queue() { return *uploads; }

// The lock is passed as proof that the caller holds this state's mutex; debug builds check it. The
// returned reference must not be used after the lock is released.
recorder::RecorderSlots& RecorderState::slots(const std::unique_lock<std::mutex>& held) {
  assert(held.owns_lock() && held.mutex() == &mutex_);
  (void)held;
  return slots_;
}

namespace {

// Takes a level monitor or a voice clip out of `activity` and waits for its thread; its summary is
// dropped.
void stop_capture(std::optional<recorder::Activity>& activity) {
  recorder::Activity taken = std::move(*activity);
  // Moving out of an optional leaves it engaged, so the slot has to be emptied explicitly.
  activity.reset();
  std::visit(
      [](auto& running) {
        session::RecorderHandle handle = std::move(running.handle);
        (void)handle.stop();
      },
      taken);
}

}  // namespace

// Takes the slot instead of the state, so a caller already holding the lock can use it.
void stop_level_monitor(std::optional<recorder::Activity>& activity) {
  if (!activity || !std::holds_alternative<recorder::MonitorSession>(*activity)) return;
  stop_capture(activity);
}

void release_page_microphone(RecorderState& state) {
  auto held = state.lock();
  auto& slots = state.slots(held);
  // Cleared even when a recording keeps running.
  slots.monitor_device.reset();
  if (!slots.activity || std::holds_alternative<recorder::RecordingSession>(*slots.activity)) return;
  stop_capture(slots.activity);
}

void finish_recorder_at_exit(RecorderState& state) {
  auto held = state.lock();
  auto& slots = state.slots(held);
  slots.monitor_device.reset();
  if (!slots.activity) return;
  if (std::holds_alternative<recorder::RecordingSession>(*slots.activity)) {
    (void)recorder::finish_recording(slots.activity, *state.events, state.upload_queue());
    return;
  }
  stop_capture(slots.activity);
}

}  // namespace quorvel::commands
