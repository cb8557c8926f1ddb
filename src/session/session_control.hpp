#pragma once
// The records through which the rest of the program talks to a capture thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "error/app_error.hpp"

namespace quorvel::audio {
class ChunkSink;
}

namespace quorvel::session {

using Duration = std::chrono::steady_clock::duration;

// The five durations of a session. "More than" comparisons are strict (no_sound_after,
// dead_input_after); "at least" ones are not (the intervals).
struct SessionTimings {
  Duration status_interval = std::chrono::milliseconds(500);
  Duration flush_interval = std::chrono::seconds(1);
  Duration no_sound_after = std::chrono::seconds(3);
  Duration reopen_interval = std::chrono::milliseconds(1500);
  Duration dead_input_after = std::chrono::seconds(10);
};

// The settings of one session, moved into its thread.
//   consultation recording: device, recording file, the live stream's sink, emit_state
//   voice clip:             device, clip file
//   level monitor:          device only
struct SessionConfig {
  std::optional<std::string> device_id;  // absent or blank: the default device
  std::optional<std::filesystem::path> file_path;
  SessionTimings timings;
  std::shared_ptr<audio::ChunkSink> chunk_sink;
  bool emit_state = false;
};

// Shared by the handle, the commands and the thread. Every field has one writer side; all reads
// are sequentially consistent loads, all writes exchanges. No lock.
struct SessionControl {
  std::atomic<std::uint64_t> samples_written{0};  // capture thread writes
  std::atomic<bool> stop_flag{false};             // RecorderHandle::stop sets
  std::atomic<bool> pause_requested{false};       // recording_pause sets, recording_resume clears
  std::atomic<bool> no_signal{false};             // capture thread writes
  std::atomic<bool> reopen_now{false};            // recording_resume sets, capture thread clears
  std::atomic<bool> paused{false};                // capture thread writes; true once it ended
};

using SessionControlPtr = std::shared_ptr<SessionControl>;

// The result of a capture thread.
struct SessionSummary {
  std::optional<std::filesystem::path> file_path;
  std::optional<AppError> error;  // the fatal error, else the error of finishing the file
  std::uint64_t samples = 0;      // 16 kHz samples written
  double duration_sec = 0.0;      // samples / 16000
};

// The summary of a thread that failed instead of returning: no path, no samples, and the audio
// error "…녹음 스레드가 비정상 종료했습니다". Its file was left as it was.
SessionSummary abnormal_end_summary();
bool is_abnormal_end(const SessionSummary& summary);

}  // namespace quorvel::session
