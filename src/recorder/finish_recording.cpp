#include "recorder/finish_recording.hpp"

#include <unistd.h>

#include "audio/wav.hpp"
#include "log/log.hpp"
#include "recorder/display_path.hpp"

namespace quorvel::recorder {
namespace {

AppError not_recording_error() {
  return AppError{ErrorCode::not_recording, "진행 중인 녹음이 없습니다."};
}

// The seconds of sound the file holds. A thread that failed left its file with the creation
// header: mend it now, as the next start would, so that an upload before then sends a file that
// declares its sound. A finished file is left as it is.
// When the repair itself fails the file is still judged by its length and left for the repair
// at the next start.
double sound_on_disk(const std::filesystem::path& path) {
  auto repaired = audio::repair_wav_file(path);
  if (repaired) return *repaired ? (*repaired)->duration_sec() : 0.0;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= audio::kWavHeaderBytes) return 0.0;
  return static_cast<double>((size - audio::kWavHeaderBytes) / 2) / audio::kRecordingRate;
}

}  // namespace

Result<RecordingStopped> finish_recording(std::optional<Activity>& activity, EventSink& events,
                                          FinishedRecordingQueue& uploads) {
  if (!activity || !std::holds_alternative<RecordingSession>(*activity)) {
    return fail(not_recording_error());
  }
  RecordingSession recording = std::get<RecordingSession>(std::move(*activity));
  activity.reset();

  const session::SessionSummary summary = recording.handle.stop();
  { session::RecorderHandle released = std::move(recording.handle); }

  RecordingStopped answer{recording.client_id, summary.duration_sec,
                          display_path(recording.file_path)};
  // A thread that ended on an error counted samples the file may not hold (a full disk keeps the
  // last ones out; an abnormal end reports none at all): judge by the file.
  const bool by_file = summary.error.has_value();
  if (by_file) answer.duration_sec = sound_on_disk(recording.file_path);
  const bool nothing_recorded = by_file ? answer.duration_sec == 0 : summary.samples == 0;

  if (nothing_recorded) {
    ::unlink(recording.file_path.c_str());
    events.emit(events::UploadState{recording.client_id, recording.encounter_id,
                                    UploadPhase::failed,
                                    std::string("녹음된 소리가 없어 올리지 않았습니다.")});
    answer.duration_sec = 0;
    return answer;
  }

  FinishedRecording finished{recording.client_id, recording.encounter_id, answer.duration_sec,
                             recording.created_at, std::move(recording.server_url),
                             std::move(recording.token)};
  if (auto queued = uploads.queue_finished_recording(std::move(finished)); !queued) {
    return fail(std::move(queued.error()));
  }
  return answer;
}

void restore_level_monitor(RecorderSlots& slots, const capture::AudioBackendPtr& audio,
                           const EventSinkPtr& events, const session::SessionTimings& timings) {
  if (slots.activity || !slots.monitor_device) return;
  session::SessionConfig config;
  config.device_id = slots.monitor_device->device_id;
  config.timings = timings;
  auto started = session::spawn_capture_session(audio, events, std::move(config));
  if (!started) {
    log::warn(log::kRecorder, "입력 크기 보기를 다시 켜지 못했습니다: {}", started.error().message);
    slots.monitor_device.reset();
    return;
  }
  slots.activity = MonitorSession{std::move(*started)};
}

}  // namespace quorvel::recorder
