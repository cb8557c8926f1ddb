#include "audio/framer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvel::audio {
namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

std::vector<std::uint8_t> little_endian_bytes(std::span<const std::int16_t> samples) {
  if constexpr (std::endian::native == std::endian::little) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(samples.data());
    return std::vector<std::uint8_t>(raw, raw + 2 * samples.size());
  }
  std::vector<std::uint8_t> bytes(2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(v);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return bytes;
}

// sample_to_i16 over a whole buffer, four samples at a time in float lanes: the same clamp and
// scale, then half away from zero from the truncation and the fraction it leaves (exact in
// float, so the result equals the double rounding), with NaN masked to 0.
void to_i16(std::span<const float> in, std::int16_t* out) {
  using F4 = float __attribute__((vector_size(16)));
  using I4 = std::int32_t __attribute__((vector_size(16)));
  using S4 = std::int16_t __attribute__((vector_size(8)));
  const std::size_t whole = in.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    F4 x;
    std::memcpy(&x, in.data() + i, sizeof x);
    const F4 lo = x > -1.0f ? x : F4{-1.0f, -1.0f, -1.0f, -1.0f};  // NaN gives -1, masked below
    const F4 v = (lo < 1.0f ? lo : F4{1.0f, 1.0f, 1.0f, 1.0f}) * 32767.0f;
    const I4 t = __builtin_convertvector(v, I4);
    const F4 fraction = v - __builtin_convertvector(t, F4);
    // A true lane compares as -1.
    const I4 r = t - (fraction >= 0.5f) + (fraction <= -0.5f);
    const I4 kept = x == x ? r : I4{0, 0, 0, 0};
    const S4 s = __builtin_convertvector(kept, S4);
    std::memcpy(out + i, &s, sizeof s);
  }
  for (std::size_t i = whole; i < in.size(); ++i) out[i] = sample_to_i16(in[i]);
}

}  // namespace

void downmix_to_mono(std::span<const float> interleaved, std::size_t channels,
                     std::vector<float>& out) {
  if (channels == 0) return;
  if (channels == 1) {
    out.insert(out.end(), interleaved.begin(), interleaved.end());
    return;
  }
  const float scale = 1.0f / static_cast<float>(channels);
  const std::size_t frames = interleaved.size() / channels;
  const std::size_t at = out.size();
  out.resize(at + frames);
  const float* in = interleaved.data();
  if (channels == 2) {
    // The common case, unrolled; -0.0f + x is x, so this is the loop below exactly.
    // Four frames at a time in float lanes, the left and right samples gathered apart.
    using F4 = float __attribute__((vector_size(16)));
    float* mono = out.data() + at;
    std::size_t f = 0;
    for (; f + 4 <= frames; f += 4, in += 8) {
      F4 x0, x1;
      std::memcpy(&x0, in, sizeof x0);
      std::memcpy(&x1, in + 4, sizeof x1);
      const F4 left = __builtin_shufflevector(x0, x1, 0, 2, 4, 6);
      const F4 right = __builtin_shufflevector(x0, x1, 1, 3, 5, 7);
      const F4 m = (left + right) * scale;
      std::memcpy(mono + f, &m, sizeof m);
    }
    for (; f < frames; ++f, in += 2) mono[f] = (in[0] + in[1]) * scale;
    return;
  }
  for (std::size_t f = 0; f < frames; ++f, in += channels) {
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += in[c];
    out[at + f] = sum * scale;
  }
}

std::int16_t sample_to_i16(float x) {
  // Tested first: converting a NaN to an integer is undefined.
  if (std::isnan(x)) return 0;
  const float v = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  // Half away from zero. In double the addition is exact, and the conversion truncates.
  const double d = static_cast<double>(v);
  return static_cast<std::int16_t>(static_cast<int>(d + std::copysign(0.5, d)));
}

void LevelMeter::meter(std::span<const float> samples, EventSink& sink) {
  std::size_t at = 0;
  while (at < samples.size()) {
    // Up to the end of the window, the sum in sample order as one running double.
    const std::size_t n = std::min(samples.size() - at, kWindow - count_);
    double sum = sum_;
    float peak = peak_;
    // Four at a time: the magnitudes and their peak in float lanes, without a branch; the sum
    // stays one running double in sample order.
    using F4 = float __attribute__((vector_size(16)));
    const F4 largest = {kFloatMax, kFloatMax, kFloatMax, kFloatMax};
    F4 peaks = {peak, peak, peak, peak};
    std::size_t i = at;
    for (; i + 4 <= at + n; i += 4) {
      F4 x;
      std::memcpy(&x, samples.data() + i, sizeof x);
      using I4 = std::int32_t __attribute__((vector_size(16)));
      const F4 a = reinterpret_cast<F4>(reinterpret_cast<I4>(x) & 0x7fffffff);  // as std::abs
      const F4 e = a <= largest ? a : F4{};  // NaN and ∞ give 0
      for (int k = 0; k < 4; ++k) sum += static_cast<double>(e[k]) * static_cast<double>(e[k]);
      peaks = peaks > e ? peaks : e;
    }
    peak = std::max(std::max(peaks[0], peaks[1]), std::max(peaks[2], peaks[3]));
    for (; i < at + n; ++i) {
      const float a = std::abs(samples[i]);
      const float e = a <= kFloatMax ? a : 0.0f;
      sum += static_cast<double>(e) * static_cast<double>(e);
      peak = std::max(peak, e);
    }
    sum_ = sum;
    peak_ = peak;
    count_ += n;
    at += n;
    if (count_ == kWindow) {
      const auto rms = static_cast<float>(std::sqrt(sum_ / static_cast<double>(count_)));
      sink.emit(events::Level{std::min(rms, 1.0f), std::clamp(peak_, 0.0f, 1.0f)});
      restart();
    }
  }
}

void LevelMeter::restart() {
  count_ = 0;
  sum_ = 0.0;
  peak_ = 0.0f;
}

Result<InputStage> build_input_stage(std::uint32_t rate, std::uint16_t channels) {
  if (channels == 0) return fail(input_open_failed("채널 수가 0입니다"));
  auto resampler = Resampler::create(rate);
  if (!resampler) return tl::unexpected(std::move(resampler.error()));
  return InputStage{std::move(*resampler), {}, channels};
}

Framer::Framer(std::optional<WavWriter> wav) : wav_(std::move(wav)) {
  frame_.reserve(2 * kFrameSamples);
}

void Framer::install_stage(InputStage stage) {
  stage_.emplace(std::move(stage));
  level_.restart();
}

Status Framer::push_input(std::span<const float> interleaved, bool write, EventSink& events,
                          ChunkSink* chunks) {
  InputStage& s = *stage_;
  s.mono.clear();
  downmix_to_mono(interleaved, s.channels, s.mono);
  resampled_.clear();
  if (auto r = s.resampler.push(s.mono, resampled_); !r) return r;
  return push(write, events, chunks);
}

Status Framer::push_resampler_tail(EventSink& events, ChunkSink* chunks) {
  resampled_.clear();
  if (auto r = stage_->resampler.flush(resampled_); !r) return r;
  return push(true, events, chunks);
}

Status Framer::push(bool write, EventSink& events, ChunkSink* chunks) {
  if (resampled_.empty()) return {};
  level_.meter(resampled_, events);
  if (!write) return {};

  s16_.resize(resampled_.size());
  to_i16(resampled_, s16_.data());
  if (wav_) {
    if (auto ec = wav_->append(s16_)) {
      return fail(io_error("녹음 파일에 쓸 수 없습니다. 저장 공간을 확인해 주세요.", ec.message()));
    }
  }
  samples_total_ += s16_.size();

  frame_.insert(frame_.end(), s16_.begin(), s16_.end());
  std::size_t cut = 0;
  while (frame_.size() - cut >= kFrameSamples) {
    auto chunk = std::span(frame_).subspan(cut, kFrameSamples);
    if (chunks != nullptr) chunks->on_chunk(little_endian_bytes(chunk), next_start_);
    next_start_ += kFrameSamples;
    cut += kFrameSamples;
  }
  frame_.erase(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(cut));
  return {};
}

void Framer::flush(ChunkSink* chunks) {
  if (frame_.empty()) return;
  if (chunks != nullptr) chunks->on_chunk(little_endian_bytes(frame_), next_start_);
  next_start_ += frame_.size();
  frame_.clear();
}

}  // namespace quorvel::audio
