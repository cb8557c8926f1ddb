/*
 * Moves the recorder between level monitor and voice clip, and lists the microphones. At most one
 * activity occupies the slot, and commands that touch it hold the state lock from their first
 * check to their return. The wanted monitor device is kept apart from the running activity, which
 * lets a monitor return on its own device after a clip has used the microphone.
 */
#include "commands/monitor_commands.hpp"

#include <unistd.h>

#include "recorder/clip_cleanup.hpp"
#include "recorder/display_path.hpp"
#include "recorder/finish_recording.hpp"
#include "session/recorder_handle.hpp"
#include "uuid/uuid.hpp"

namespace quorvel::commands {
namespace {

template <class T>
bool holds(const recorder::RecorderSlots& slots) {
  // The slot can be empty, so that is tested before the variant is read.
  return slots.activity && std::holds_alternative<T>(*slots.activity);
}

session::SessionConfig capture_settings(const RecorderState& state,
                                        const std::optional<std::string>& device_id) {
  // No file path is set here; a clip adds its own before starting.
  session::SessionConfig config;
  config.device_id = device_id;
  config.timings = state.session_timings;
  return config;
}

}  // namespace

Result<Json> audio_list_inputs(RecorderState& state) {
  auto devices = state.audio->list_inputs();
  if (!devices) return fail(devices.error());
  Json list = Json::array();
  for (const auto& device : *devices) {
    list.push_back(Json::object(
        {{"id", device.id}, {"name", device.name}, {"is_default", device.is_default}}));
  }
  return list;
}

Result<Json> audio_start_monitor(RecorderState& state, const DeviceArgs& args) {
  auto held = state.lock();
  auto& slots = state.slots(held);
  // During a recording the request succeeds but leaves no trace: the device is not even
  // remembered.
  if (holds<recorder::RecordingSession>(slots)) return Json(nullptr);
  if (holds<recorder::ClipSession>(slots)) {
    // Only the wish changes. If the clip runs on A and the page asks for B, the monitor comes back
    // on B once the clip stops.
    slots.monitor_device = recorder::MonitorDevice{args.device_id};
    return Json(nullptr);
  }
  // Past the checks above, the slot is empty or holds a monitor. The old one is stopped before the
  // new one starts.
  stop_level_monitor(slots.activity);
  auto started =
      session::spawn_capture_session(state.audio, state.events, capture_settings(state, args.device_id));
  if (!started) {
    // Forgetting the device keeps a later restore from retrying one that just failed.
    slots.monitor_device.reset();
    return fail(started.error());
  }
  slots.activity = recorder::MonitorSession{std::move(*started)};
  slots.monitor_device = recorder::MonitorDevice{args.device_id};
  return Json(nullptr);
}

Result<Json> audio_stop_monitor(RecorderState& state) {
  auto held = state.lock();
  auto& slots = state.slots(held);
  slots.monitor_device.reset();
  stop_level_monitor(slots.activity);
  return Json(nullptr);
}

Result<Json> clip_record_start(RecorderState& state, const DeviceArgs& args) {
  auto held = state.lock();
  auto& slots = state.slots(held);
  if (holds<recorder::ClipSession>(slots)) {
    return fail(ErrorCode::busy, "이미 목소리를 녹음하고 있습니다.");
  }
  if (holds<recorder::RecordingSession>(slots)) {
    return fail(ErrorCode::busy, "진료를 녹음하는 중에는 목소리 녹음을 할 수 없습니다.");
  }
  // `monitor_device` stays as it is; the restore steps in this function and in `clip_record_stop`
  // depend on it.
  stop_level_monitor(slots.activity);
  recorder::cleanup_old_clips(state.data_dir);

  std::filesystem::path file_path = state.data_dir / "clips" / ("clip_" + new_uuid_v4() + ".wav");
  session::SessionConfig config = capture_settings(state, args.device_id);
  config.file_path = file_path;
  auto started = session::spawn_capture_session(state.audio, state.events, std::move(config));
  if (!started) {
    // The monitor was stopped above, so a failed start must bring it back before the error is
    // returned.
    recorder::restore_level_monitor(slots, state.audio, state.events, state.session_timings);
    return fail(started.error());
  }
  slots.activity = recorder::ClipSession{std::move(*started), std::move(file_path)};
  return Json(nullptr);
}

Result<Json> clip_record_stop(RecorderState& state) {
  auto held = state.lock();
  auto& slots = state.slots(held);
  if (!holds<recorder::ClipSession>(slots)) {
    return fail(ErrorCode::not_recording, "진행 중인 목소리 녹음이 없습니다.");
  }
  // The session is moved out and the slot emptied, so the restore below finds nothing running.
  recorder::ClipSession clip = std::get<recorder::ClipSession>(std::move(*slots.activity));
  slots.activity.reset();
  // Stopping yields the summary needed below. The handle is then destroyed in its own block,
  // before the monitor starts again, while `clip.file_path` remains usable.
  const session::SessionSummary summary = clip.handle.stop();
  { session::RecorderHandle released = std::move(clip.handle); }

  recorder::restore_level_monitor(slots, state.audio, state.events, state.session_timings);

  // A thread that ended abnormally reports no samples too; a test clip is not worth keeping.
  if (summary.error && summary.samples == 0) {
    ::unlink(clip.file_path.c_str());
    // Reached only when no sample arrived. With an error after, say, 16000 samples, the clip is
    // kept and answered as usual.
    return fail(*summary.error);
  }
  return Json::object({{"file_path", recorder::display_path(clip.file_path)},
                       {"duration_sec", summary.duration_sec}});
}

}  // namespace quorvel::commands
