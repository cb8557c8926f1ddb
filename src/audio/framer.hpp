#pragma once
// The sample pipeline of a capture session, from the microphone's interleaved float frames to the
// recording: mix-down to mono, rate conversion (resample.hpp), then the Framer, which meters the
// level, converts to 16-bit, appends to the WAV file and cuts 1,920-sample chunks.
//
// Every stage runs on the capture thread alone; nothing here is thread-safe. Stages append to
// the buffers they are given; the caller empties them (Framer::push_input does both in order).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/chunk_sink.hpp"
#include "audio/resample.hpp"
#include "audio/wav.hpp"
#include "error/app_error.hpp"
#include "events/app_event.hpp"

namespace quorvel::audio {

// Appends one sample per whole frame: the channels summed in order from -0.0f in float, times
// the float reciprocal of the channel count. 0 channels append nothing, 1 copies; a trailing
// partial frame is ignored.
void downmix_to_mono(std::span<const float> interleaved, std::size_t channels,
                     std::vector<float>& out);

// NaN gives 0; otherwise limited to [-1, 1], times 32,767, rounded half away from zero.
std::int16_t sample_to_i16(float x);

// Level of a window of samples. NaN and infinities count as silence.
class LevelMeter {
 public:
  static constexpr std::size_t kWindow = 1066;

  // Meters `samples`, emitting events::Level {rms, peak} (both at most 1) at each full window.
  void meter(std::span<const float> samples, EventSink& sink);
  // Starts an empty window; what was metered so far is discarded without a report.
  void restart();
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
  double sum_ = 0.0;
  float peak_ = 0.0f;
};

// What belongs to one opened input stream.
struct InputStage {
  Resampler resampler;
  std::vector<float> mono;
  std::uint16_t channels;
};

// 0 channels (tested first) and rate 0 fail with code audio and "마이크를 열 수 없습니다. (...)".
Result<InputStage> build_input_stage(std::uint32_t rate, std::uint16_t channels);

// The output stage of one capture session. Holds the recording file, if any, and the current
// input stage. Chunk start samples and the sample count carry on across pauses and new stages.
class Framer {
 public:
  static constexpr std::size_t kFrameSamples = 1920;

  explicit Framer(std::optional<WavWriter> wav);

  // Replaces the input stage (the old one is dropped unflushed) and restarts the level window.
  void install_stage(InputStage stage);
  bool has_stage() const { return stage_.has_value(); }
  // Requires: has_stage().
  InputStage& stage() { return *stage_; }

  // One input buffer of the current stream, in the calling order of a session: mix down into the
  // stage's mono buffer, resample into resampled(), then push(write, ...). Requires: has_stage().
  Status push_input(std::span<const float> interleaved, bool write, EventSink& events,
                    ChunkSink* chunks);
  // The end of a session that keeps its tail: the resampler's flush, pushed with writing on.
  // Requires: has_stage().
  Status push_resampler_tail(EventSink& events, ChunkSink* chunks);

  // Meters resampled(); when `write`, converts it, appends it to the file and hands every full
  // chunk to `chunks` (discarded when null). A failed file write is code io, "녹음 파일에 쓸 수
  // 없습니다. 저장 공간을 확인해 주세요. (...)", and nothing of this push is counted or chunked;
  // its level reports have been sent already.
  Status push(bool write, EventSink& events, ChunkSink* chunks);
  // Hands the partial chunk over (at a pause or the end), if there is one.
  void flush(ChunkSink* chunks);

  std::vector<float>& resampled() { return resampled_; }
  std::optional<WavWriter>& wav() { return wav_; }
  std::uint64_t samples_total() const { return samples_total_; }
  std::uint64_t next_start() const { return next_start_; }
  std::size_t unsent_samples() const { return frame_.size(); }

 private:
  std::vector<std::int16_t> frame_;
  std::uint64_t next_start_ = 0;
  std::vector<float> resampled_;
  std::vector<std::int16_t> s16_;
  std::optional<InputStage> stage_;
  std::optional<WavWriter> wav_;
  LevelMeter level_;
  std::uint64_t samples_total_ = 0;
};

}  // namespace quorvel::audio
