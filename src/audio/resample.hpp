#pragma once
// Sample-rate conversion of one mono channel to 16 kHz.
//
// BlockConverter is the synchronous converter: it takes input in passes of exactly 1,024
// frames and turns every whole input block of block_in() frames into block_out() output frames,
// carrying the rest over to the next pass. Its output lags by output_delay() output frames.
// Where the block lengths have only the factors 2, 3 and 5 it filters with FFTs. With the
// factor 7 (the 44.1 kHz family, whose FFTs would run on KissFFT's slow generic butterflies) it
// works in two stages: the sharp low-pass by FFT of fast lengths at a rate between 20 and 40 kHz,
// then a short kernel evaluated at each output instant. With larger primes it evaluates the
// whole filter directly at each output instant from a table of its phases.
// Resampler wraps it: it buffers input into passes, drops that delay at the start, and at a flush
// pads with silence so that a signal of N input frames gives exactly ceil(N × 16000 / rate)
// output frames.
//
// Neither is thread-safe; each belongs to one capture thread. Buffers are kept between calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error/app_error.hpp"

namespace quorvel::audio {

inline constexpr std::uint32_t kOutputRate = 16000;

class BlockConverter {
 public:
  static constexpr std::size_t kPassFrames = 1024;
  static constexpr std::size_t kSubBlockFrames = 256;

  // Requires: in_rate and out_rate not 0 and different. Throws std::bad_alloc when the FFT
  // tables cannot be allocated.
  BlockConverter(std::uint32_t in_rate, std::uint32_t out_rate);
  ~BlockConverter();
  BlockConverter(const BlockConverter&) = delete;
  BlockConverter& operator=(const BlockConverter&) = delete;

  std::size_t block_in() const { return block_in_; }
  std::size_t block_out() const { return block_out_; }
  std::size_t output_delay() const { return block_out_ / 2; }
  // Output frames the next pass gives: block_out × whole blocks in (carried + 1,024) frames.
  std::size_t next_output_count() const;
  // One pass: writes next_output_count() frames to the start of `out` and returns that number.
  // Requires: in.size() == kPassFrames and out.size() >= next_output_count().
  std::size_t process(std::span<const float> in, std::span<float> out);
  // Back to the state after construction: no carried frames, no history.
  void reset();

 private:
  // One FFT size pair for passes that complete `blocks` blocks.
  struct Plan;
  static Plan make_plan(std::size_t window_in, std::size_t window_out,
                        const std::vector<double>& h);
  static void filter_window(Plan& plan, const float* in, float* out);
  void make_plans(const std::vector<double>& h);
  void run_blocks(Plan& plan, std::size_t end, float* out);
  void make_phases(double delay, double cutoff, double beta);
  void make_two_stages(std::uint32_t in_rate, double delay);
  void evaluate(std::span<const float> fresh, std::size_t produced, float* out);
  std::span<const float> run_first_stage(std::span<const float> in);

  std::size_t block_in_;
  std::size_t block_out_;
  std::size_t ratio_in_;   // in_rate / gcd: an output frame advances ratio_in_ / ratio_out_
  std::size_t ratio_out_;  // input frames
  std::size_t carried_ = 0;
  bool direct_ = false;
  // Direct form: output frame m lies at m × step_num_ / step_den_ frames of the stream that it
  // is evaluated from; phases_[p * taps_ + j] weighs frame t0 - taps_ + 1 + j of that stream for
  // an output at t0 + p / step_den_.
  std::size_t step_num_ = 0;
  std::size_t step_den_ = 1;
  std::size_t taps_ = 0;
  // Two stages (blocks with the factor 7, which FFTs run slowly): a sharp low-pass by FFT at a
  // convenient rate (the input rate × up / down), then the direct form with a short kernel.
  bool two_stage_ = false;
  std::size_t up_ = 1, down_ = 1;
  std::unique_ptr<Plan> first_;
  std::vector<float> first_in_;   // the first stage's input window
  std::vector<float> first_out_;
  std::vector<float> phases_;
  // The next output frame lies at next_t0_ + next_phase_ / step_den_ frames of that stream.
  std::int64_t next_t0_ = 0;
  std::size_t next_phase_ = 0;
  std::int64_t input_base_ = 0;  // input frame index of input_[0]
  std::vector<Plan> plans_;   // plans_[q - 1] serves passes that complete q blocks
  std::size_t history_;       // input frames kept before the end of the newest whole block
  std::vector<float> input_;  // history_ frames, then the frames of the open block
  std::size_t end_;           // frames in input_
  std::vector<float> output_;
};

class Resampler {
 public:
  // `Resampler::new`: pass-through at 16 kHz, otherwise an FFT converter. Rate 0 fails with
  // code audio, "마이크를 열 수 없습니다. (표본화 주파수가 0입니다)".
  static Result<Resampler> create(std::uint32_t in_rate);

  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  // Appends the 16 kHz samples that `mono` completes to `out` (the caller empties `out`).
  Status push(std::span<const float> mono, std::vector<float>& out);
  // Appends the tail of the signal (padding with silence as needed), then resets so that the
  // next push starts a new signal.
  Status flush(std::vector<float>& out);

  // True where a converter for `in_rate` is cheap to make and runs far faster than real time:
  // 16 kHz, and rates from 8 to 192 kHz whose input and output blocks stay within one pass
  // (1,024 frames), within half a pass where the converter works in direct form. A rate with a small common divisor with 16 kHz has huge blocks (44,101 Hz:
  // 44,101 frames); such a device is better recorded at a common rate the sound server makes.
  static bool follows_in_real_time(std::uint32_t in_rate);

  std::uint32_t in_rate() const { return in_rate_; }
  std::uint32_t out_rate() const { return out_rate_; }
  bool is_pass_through() const { return converter_ == nullptr; }
  std::uint64_t frames_in() const { return frames_in_; }
  std::uint64_t frames_out() const { return frames_out_; }
  std::uint64_t delay_left() const { return delay_left_; }
  std::size_t pending_frames() const { return pending_.size(); }

 private:
  explicit Resampler(std::uint32_t in_rate);
  Status process(std::vector<float>& out, bool flush);

  std::vector<float> pending_;
  std::vector<float> scratch_;
  std::unique_ptr<BlockConverter> converter_;
  std::uint64_t delay_left_ = 0;
  std::uint64_t frames_in_ = 0;
  std::uint64_t frames_out_ = 0;
  std::uint32_t in_rate_;
  std::uint32_t out_rate_ = kOutputRate;
};

}  // namespace quorvel::audio
