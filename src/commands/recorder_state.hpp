#pragma once
// RecorderState: the one shared state behind every command that touches the microphone, the
// upload queue or the data folder, and behind the exit path. Set-up builds it once and registers
// it; the commands receive it as `recorder`.
//
// Everything but the slots is fixed after construction. The slots (what the microphone is doing,
// and where the level monitor should run) live under one plain mutex, the RecorderState lock:
//   - taken on the blocking pool, for the whole blocking part, by recording_start/stop,
//     audio_start_monitor/stop_monitor and clip_record_start/stop, and by the exit path on the
//     main thread; these hold it across opening a microphone and joining a capture thread;
//   - taken directly on the runtime's worker threads by recording_pause/resume/status, which
//     then wait there while a start or stop holds it (so the runtime needs more worker threads
//     than these three can tie up at once);
//   - never taken by audio_list_inputs, the upload commands or read_file_bytes.
// Lock order: the RecorderState lock before the upload service's lock, never after it. The
// capture thread, the live stream task and the event sink never take the RecorderState lock, so
// joining a thread under it cannot deadlock.

#include <filesystem>
#include <memory>
#include <mutex>

#include "capture/audio_backend.hpp"
#include "events/app_event.hpp"
#include "live/live_config.hpp"
#include "net/tls_config.hpp"
#include "recorder/recorder_slots.hpp"
#include "recorder/recording_queue.hpp"
#include "runtime/runtime.hpp"
#include "session/session_control.hpp"

namespace quorvel::live {
class LiveEventGate;
}
namespace quorvel::upload {
class UploadService;
}

namespace quorvel::commands {

class RecorderState {
 public:
  // `activity` starts empty and `monitor_device` cleared: no monitor runs until the page asks.
  RecorderState(runtime::Handle runtime, std::filesystem::path data_dir,
                session::SessionTimings session_timings, live::LiveConfig live_config,
                capture::AudioBackendPtr audio, EventSinkPtr events,
                std::shared_ptr<upload::UploadService> uploads,
                std::shared_ptr<const net::TlsConfig> tls);
  ~RecorderState();
  RecorderState(const RecorderState&) = delete;
  RecorderState& operator=(const RecorderState&) = delete;

  const runtime::Handle runtime;
  const std::filesystem::path data_dir;
  const session::SessionTimings session_timings;
  const live::LiveConfig live_config;
  const capture::AudioBackendPtr audio;
  const EventSinkPtr events;
  const std::shared_ptr<upload::UploadService> uploads;
  const std::shared_ptr<const net::TlsConfig> tls;
  // Silences a finished recording's live stream once the next recording has started.
  const std::shared_ptr<live::LiveEventGate> live_events;

  // Takes the RecorderState lock; blocks while another holder works (possibly for seconds).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The slots; the caller shows that it holds the lock.
  recorder::RecorderSlots& slots(const std::unique_lock<std::mutex>& held);

  // Finishing a recording hands it to the upload service through this.
  recorder::FinishedRecordingQueue& upload_queue();

 private:
  std::mutex mutex_;
  recorder::RecorderSlots slots_;  // guarded by mutex_
};

using RecorderStatePtr = std::shared_ptr<RecorderState>;

// The exit path: under the lock, clears monitor_device and takes the activity out. A
// consultation recording is finished into the upload queue as recording_stop would finish it,
// its answer and error dropped; a level monitor or voice clip is stopped (the clip file stays).
// Blocks until the capture thread has ended; main thread at exit, or any thread off the runtime.
void finish_recorder_at_exit(RecorderState& state);

// The page that wanted the level monitor or a voice clip is gone (reloaded, navigated): under the
// lock, clears monitor_device and stops a level monitor or a voice clip (the clip file stays; old
// clips are removed at start). A consultation recording goes on. Blocks until the capture thread
// has ended; the main thread, which orders it before any command of the next document.
void release_page_microphone(RecorderState& state);

// Ends a running level monitor: takes it out of `activity`, stops it and waits for its thread;
// its summary is dropped. Any other activity stays. Never changes monitor_device. Caller holds
// the RecorderState lock.
void stop_level_monitor(std::optional<recorder::Activity>& activity);

}  // namespace quorvel::commands
