#pragma once
// Ending a consultation recording and bringing the level monitor back. Both run with the
// RecorderState lock held by their caller.

#include <optional>
#include <string>

#include "capture/audio_backend.hpp"
#include "events/app_event.hpp"
#include "recorder/recorder_slots.hpp"
#include "recorder/recording_queue.hpp"
#include "session/session_control.hpp"

namespace quorvel::recorder {

struct RecordingStopped {
  std::string client_id;
  double duration_sec = 0.0;
  std::string file_path;  // display_path of the WAV file
};

// Stops the recording in `activity` and hands it to the upload queue, or deletes it when nothing
// was recorded (upload://state failed "녹음된 소리가 없어 올리지 않았습니다.", no wake-up).
// `activity` is empty afterwards whenever it held a recording, whatever follows; anything else
// in it (the monitor, a clip) gives not_recording and stays. A summary's error is not reported
// here: a recording with sound is queued whatever its error. A thread that ended abnormally
// leaves a file that may hold sound: it is kept and queued with the duration on disk.
// Errors: not_recording; the queue's own error when it cannot be saved.
Result<RecordingStopped> finish_recording(std::optional<Activity>& activity, EventSink& events,
                                          FinishedRecordingQueue& uploads);

// After a voice clip has given up the microphone: when nothing holds it and a monitor is
// wanted, starts the level monitor on the remembered device and waits for its start. A failed
// start is only logged ("입력 크기 보기를 다시 켜지 못했습니다: {}") and clears monitor_device.
// Never fails.
void restore_level_monitor(RecorderSlots& slots, const capture::AudioBackendPtr& audio,
                           const EventSinkPtr& events, const session::SessionTimings& timings);

}  // namespace quorvel::recorder
