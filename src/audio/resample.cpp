#include "audio/resample.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <new>
#include <numeric>

namespace quorvel::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Stop-band attenuation of the anti-aliasing filter, in dB. The filter length is fixed by the
// output delay (its taps span twice the delay), so this trades pass band for attenuation.
constexpr double kAttenuationDb = 80.0;

double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 200 && term > sum * 1e-17; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

bool is_5_smooth(std::size_t v) {
  for (std::size_t p : {2u, 3u, 5u}) {
    while (v % p == 0) v /= p;
  }
  return v == 1;
}

}  // namespace

// The two real FFTs, the filter's spectrum and the spectrum buffers of one converter.
struct BlockConverter::Fft {
  kiss_fftr_cfg forward = nullptr;
  kiss_fftr_cfg inverse = nullptr;
  std::vector<kiss_fft_cpx> filter;   // kept_bins_ bins, scaled by 1 / window_in_
  std::vector<kiss_fft_cpx> in_bins;  // window_in_ / 2 + 1
  std::vector<kiss_fft_cpx> out_bins; // window_out_ / 2 + 1
  ~Fft() {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
  }
};

// Overlap-save filtering with a change of FFT size: the window's spectrum is low-pass filtered,
// cut (or zero-extended) to the output's bins and transformed back at the output rate. Both FFT
// lengths span the same time, so bin k is the same frequency on both sides. The window holds at
// least two blocks and the filter spans at most one, so the newest block's output is free of the
// circular wrap.
BlockConverter::BlockConverter(std::uint32_t in_rate, std::uint32_t out_rate)
    : fft_(std::make_unique<Fft>()) {
  const std::size_t g = std::gcd(in_rate, out_rate);
  const std::size_t a = in_rate / g;
  const std::size_t b = out_rate / g;
  const std::size_t n = std::max<std::size_t>(1, (kSubBlockFrames + a - 1) / a);
  block_in_ = n * a;
  block_out_ = n * b;

  // The smallest window of at least two blocks whose lengths on both sides are even (for the real
  // FFT) and whose extra factor has only the primes the FFT handles fastest.
  std::size_t j = 2 * n;
  while (!is_5_smooth(j) || (j * a) % 2 != 0 || (j * b) % 2 != 0) ++j;
  window_in_ = j * a;
  window_out_ = j * b;
  kept_bins_ = std::min(window_in_, window_out_) / 2;

  fft_->forward = kiss_fftr_alloc(static_cast<int>(window_in_), 0, nullptr, nullptr);
  fft_->inverse = kiss_fftr_alloc(static_cast<int>(window_out_), 1, nullptr, nullptr);
  if (fft_->forward == nullptr || fft_->inverse == nullptr) throw std::bad_alloc();
  fft_->in_bins.resize(window_in_ / 2 + 1);
  fft_->out_bins.assign(window_out_ / 2 + 1, kiss_fft_cpx{0, 0});

  // Kaiser-windowed sinc centred on the output delay, expressed in input frames. It stops at the
  // lower Nyquist frequency, so nothing above it folds back by more than the attenuation.
  const double delay = static_cast<double>(output_delay()) * static_cast<double>(a) /
                       static_cast<double>(b);
  const double rate = static_cast<double>(in_rate);
  const double nyquist = std::min(in_rate, out_rate) / 2.0;
  const double span = 2.0 * delay;
  const double beta = 0.1102 * (kAttenuationDb - 8.7);
  const double transition = (kAttenuationDb - 7.95) / (2.285 * 2.0 * kPi * span) * rate;
  const double cutoff = (nyquist - transition / 2.0) / rate;  // cycles per input frame
  const auto taps = static_cast<std::size_t>(std::floor(span)) + 1;
  std::vector<double> h(taps);
  const double i0_beta = bessel_i0(beta);
  for (std::size_t t = 0; t < taps; ++t) {
    const double x = static_cast<double>(t) - delay;
    const double r = x / delay;
    const double w = std::abs(r) <= 1.0 ? bessel_i0(beta * std::sqrt(1.0 - r * r)) / i0_beta : 0.0;
    const double s = x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * x) / (kPi * x);
    h[t] = s * w;
  }
  fft_->filter.resize(kept_bins_);
  for (std::size_t k = 0; k < kept_bins_; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t t = 0; t < taps; ++t) {
      sum += h[t] * std::polar(1.0, -2.0 * kPi * static_cast<double>(k * t % window_in_) /
                                        static_cast<double>(window_in_));
    }
    sum /= static_cast<double>(window_in_);
    fft_->filter[k] = {static_cast<float>(sum.real()), static_cast<float>(sum.imag())};
  }

  window_.assign(window_in_, 0.0f);
  output_.assign(window_out_, 0.0f);
}

BlockConverter::~BlockConverter() = default;

std::size_t BlockConverter::next_output_count() const {
  return block_out_ * ((carried_ + kPassFrames) / block_in_);
}

void BlockConverter::reset() {
  carried_ = 0;
  std::fill(window_.begin(), window_.end(), 0.0f);
}

void BlockConverter::run_block(float* out) {
  Fft& f = *fft_;
  kiss_fftr(f.forward, window_.data(), f.in_bins.data());
  for (std::size_t k = 0; k < kept_bins_; ++k) {
    const kiss_fft_cpx x = f.in_bins[k];
    const kiss_fft_cpx h = f.filter[k];
    f.out_bins[k] = {x.r * h.r - x.i * h.i, x.r * h.i + x.i * h.r};
  }
  kiss_fftri(f.inverse, f.out_bins.data(), output_.data());
  std::copy(output_.end() - static_cast<std::ptrdiff_t>(block_out_), output_.end(), out);
  // Slide the history by one block; the new block fills the end again.
  std::copy(window_.begin() + static_cast<std::ptrdiff_t>(block_in_), window_.end(),
            window_.begin());
}

std::size_t BlockConverter::process(std::span<const float> in, std::span<float> out) {
  const std::size_t open_block = window_in_ - block_in_;
  std::size_t written = 0;
  std::size_t used = 0;
  while (used < in.size()) {
    const std::size_t n = std::min(block_in_ - carried_, in.size() - used);
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(used), n,
                window_.begin() + static_cast<std::ptrdiff_t>(open_block + carried_));
    used += n;
    carried_ += n;
    if (carried_ == block_in_) {
      run_block(out.data() + written);
      written += block_out_;
      carried_ = 0;
    }
  }
  return written;
}

Resampler::Resampler(std::uint32_t in_rate) : in_rate_(in_rate) {
  pending_.reserve(4096);
}
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

Result<Resampler> Resampler::create(std::uint32_t in_rate) {
  if (in_rate == 0) return fail(input_open_failed("표본화 주파수가 0입니다"));
  Resampler r(in_rate);
  if (in_rate != kOutputRate) {
    r.converter_ = std::make_unique<BlockConverter>(in_rate, kOutputRate);
    r.delay_left_ = r.converter_->output_delay();
  }
  return r;
}

Status Resampler::push(std::span<const float> mono, std::vector<float>& out) {
  frames_in_ += mono.size();
  if (is_pass_through()) {
    out.insert(out.end(), mono.begin(), mono.end());
    frames_out_ += mono.size();
    return {};
  }
  pending_.insert(pending_.end(), mono.begin(), mono.end());
  return process(out, false);
}

Status Resampler::process(std::vector<float>& out, bool flush) {
  const std::uint64_t expected = (std::uint64_t{out_rate_} * frames_in_ + in_rate_ - 1) / in_rate_;
  if (is_pass_through()) return {};
  constexpr std::size_t kPass = BlockConverter::kPassFrames;
  std::size_t p = 0;
  int padded = 0;
  for (;;) {
    if (pending_.size() - p < kPass) {
      if (!flush || frames_out_ >= expected || padded > 64) break;
      pending_.resize(p + kPass, 0.0f);
      ++padded;
    }
    const std::size_t announced = converter_->next_output_count();
    if (scratch_.size() < announced) scratch_.resize(announced, 0.0f);
    const std::size_t got =
        converter_->process(std::span(pending_).subspan(p, kPass), scratch_);
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(delay_left_, got));
    delay_left_ -= dropped;
    std::size_t kept = got - dropped;
    if (flush) {
      const std::uint64_t room = expected > frames_out_ ? expected - frames_out_ : 0;
      kept = static_cast<std::size_t>(std::min<std::uint64_t>(kept, room));
    }
    out.insert(out.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(dropped),
               scratch_.begin() + static_cast<std::ptrdiff_t>(dropped + kept));
    frames_out_ += kept;
    p += kPass;
  }
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<std::ptrdiff_t>(std::min(p, pending_.size())));
  return {};
}

Status Resampler::flush(std::vector<float>& out) {
  if (is_pass_through()) {
    pending_.clear();
    frames_in_ = 0;
    frames_out_ = 0;
    return {};
  }
  Status result = process(out, true);
  pending_.clear();
  frames_in_ = 0;
  frames_out_ = 0;
  converter_->reset();
  delay_left_ = converter_->output_delay();
  return result;
}

}  // namespace quorvel::audio
