#include "audio/resample.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <numeric>

namespace quorvel::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Stop-band attenuation of the anti-aliasing filter, in dB. The filter length is fixed by the
// output delay (its taps span twice the delay), so this trades pass band for attenuation.
constexpr double kAttenuationDb = 80.0;
constexpr double kKaiserBeta = 0.1102 * (kAttenuationDb - 8.7);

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

// The filter at `t` input frames after its start: a Kaiser-windowed sinc centred on `delay`,
// zero outside [0, 2 × delay]. `cutoff` is in cycles per input frame.
double kaiser_sinc(double t, double delay, double cutoff, double beta) {
  const double x = t - delay;
  const double r = x / delay;
  if (std::abs(r) > 1.0) return 0.0;
  static const double i0_beta = bessel_i0(kKaiserBeta);
  const double w = bessel_i0(beta * std::sqrt(1.0 - r * r)) / i0_beta;
  const double s = x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * x) / (kPi * x);
  return s * w;
}

bool is_7_smooth(std::size_t v) {
  for (std::size_t p : {2u, 3u, 5u, 7u}) {
    while (v % p == 0) v /= p;
  }
  return v == 1;
}

bool is_5_smooth(std::size_t v) {
  for (std::size_t p : {2u, 3u, 5u}) {
    while (v % p == 0) v /= p;
  }
  return v == 1;
}

}  // namespace

struct KissFree {
  void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using KissPlan = std::unique_ptr<kiss_fftr_state, KissFree>;
struct KissComplexFree {
  void operator()(kiss_fft_state* cfg) const { kiss_fft_free(cfg); }
};
using KissComplexPlan = std::unique_ptr<kiss_fft_state, KissComplexFree>;

struct BlockConverter::Plan {
  std::size_t blocks;
  std::size_t window_in;   // FFT length at the input rate; a whole number of output frames
  std::size_t window_out;  // FFT length at the output rate, spanning the same time
  KissPlan forward;
  KissPlan inverse;
  std::vector<kiss_fft_cpx> filter;  // the bins that pass, scaled by 1 / window_in
  std::vector<kiss_fft_cpx> in_bins;
  std::vector<kiss_fft_cpx> out_bins;
  // Where the output window is twice the input one (8 kHz): the output's even frames as real
  // parts and its odd frames as imaginary parts come from one complex inverse FFT of window_in
  // points, whose bins are the input's times `filter` (then holding the filter with the odd
  // frames' half-frame shift folded in) below window_in / 2 and their conjugates times `mirror`
  // above, with no real-FFT unpacking.
  KissComplexPlan halves;
  std::vector<kiss_fft_cpx> mirror;
  std::vector<kiss_fft_cpx> halves_out;
};

// The FFTs of both lengths and the filter's bins for a window of `window_in` input frames that
// comes out as `window_out` frames: the bins both sides share, scaled by 1 / window_in.
BlockConverter::Plan BlockConverter::make_plan(std::size_t window_in, std::size_t window_out,
                                               const std::vector<double>& h) {
  Plan p;
  p.blocks = 0;
  p.window_in = window_in;
  p.window_out = window_out;
  const bool halves = window_out == 2 * window_in;
  p.forward.reset(kiss_fftr_alloc(static_cast<int>(window_in), 0, nullptr, nullptr));
  if (halves) {
    p.halves.reset(kiss_fft_alloc(static_cast<int>(window_in), 1, nullptr, nullptr));
  } else {
    p.inverse.reset(kiss_fftr_alloc(static_cast<int>(window_out), 1, nullptr, nullptr));
  }
  if (!p.forward || (!p.inverse && !p.halves)) throw std::bad_alloc();
  p.in_bins.resize(window_in / 2 + 1);
  p.out_bins.assign(window_out / 2 + 1, kiss_fft_cpx{0, 0});
  const std::size_t kept = std::min(window_in, window_out) / 2;
  std::vector<std::complex<double>> turn(window_in);
  for (std::size_t m = 0; m < window_in; ++m) {
    turn[m] = std::polar(1.0, -2.0 * kPi * static_cast<double>(m) / static_cast<double>(window_in));
  }
  if (halves) {
    p.mirror.resize(kept);
    p.halves_out.resize(window_in);
  }
  auto to_cpx = [](std::complex<double> v) {
    return kiss_fft_cpx{static_cast<float>(v.real()), static_cast<float>(v.imag())};
  };
  p.filter.resize(kept);
  for (std::size_t k = 0; k < kept; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t t = 0; t < h.size(); ++t) sum += h[t] * turn[k * t % window_in];
    sum /= static_cast<double>(window_in);
    if (!halves) {
      p.filter[k] = to_cpx(sum);
      continue;
    }
    // Bin k of the odd frames is bin k of the whole output turned by half an output frame.
    const std::complex<double> shift =
        std::polar(1.0, kPi * static_cast<double>(k) / static_cast<double>(window_in));
    const std::complex<double> i(0.0, 1.0);
    p.filter[k] = to_cpx(sum * (1.0 + i * shift));
    p.mirror[k] = to_cpx(std::conj(sum) * (1.0 + i * std::conj(shift)));
  }
  return p;
}

namespace {

using Lanes4 = float __attribute__((vector_size(16)));

// out[k] = x[k] × h[k] (with `conjugate`, conj(x[k]) × h[k]), two bins at a time in float lanes,
// each lane the same products and sum as the scalar form. `out` may run backwards (step -1).
template <bool conjugate>
void multiply_bins(const kiss_fft_cpx* x, const kiss_fft_cpx* h, kiss_fft_cpx* out,
                   std::ptrdiff_t step, std::size_t n) {
  // Real: xr × hr ∓ xi × hi; imaginary: xr × hi ± xi × hr.
  const Lanes4 sign = conjugate ? Lanes4{1, -1, 1, -1} : Lanes4{-1, 1, -1, 1};
  std::size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    Lanes4 xv, hv;
    std::memcpy(&xv, x + k, sizeof xv);
    std::memcpy(&hv, h + k, sizeof hv);
    const Lanes4 xr = __builtin_shufflevector(xv, xv, 0, 0, 2, 2);
    const Lanes4 xi = __builtin_shufflevector(xv, xv, 1, 1, 3, 3);
    const Lanes4 swapped = __builtin_shufflevector(hv, hv, 1, 0, 3, 2);
    const Lanes4 v = xr * hv + xi * swapped * sign;
    if (step == 1) {
      std::memcpy(out + k, &v, sizeof v);
    } else {
      const Lanes4 w = __builtin_shufflevector(v, v, 2, 3, 0, 1);
      std::memcpy(out - static_cast<std::ptrdiff_t>(k) - 1, &w, sizeof w);
    }
  }
  for (; k < n; ++k) {
    const kiss_fft_cpx a = x[k];
    const kiss_fft_cpx b = h[k];
    out[step * static_cast<std::ptrdiff_t>(k)] =
        conjugate ? kiss_fft_cpx{a.r * b.r + a.i * b.i, a.r * b.i - a.i * b.r}
                  : kiss_fft_cpx{a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
  }
}

}  // namespace

// Transforms window_in frames from `in`, filters, and transforms back into window_out frames.
void BlockConverter::filter_window(Plan& p, const float* in, float* out) {
  kiss_fftr(p.forward.get(), in, p.in_bins.data());
  const std::size_t kept = p.filter.size();
  if (p.halves) {
    const std::size_t n = p.window_in;
    kiss_fft_cpx* c = p.out_bins.data();
    multiply_bins<false>(p.in_bins.data(), p.filter.data(), c, 1, kept);
    // Bins n - 1 down to n - kept + 1: the conjugates of bins 1 to kept - 1.
    multiply_bins<true>(p.in_bins.data() + 1, p.mirror.data() + 1, c + n - 1, -1, kept - 1);
    c[kept] = {0, 0};
    kiss_fft(p.halves.get(), c, p.halves_out.data());
    std::memcpy(out, p.halves_out.data(), n * sizeof(kiss_fft_cpx));  // real, imaginary, ...
    return;
  }
  multiply_bins<false>(p.in_bins.data(), p.filter.data(), p.out_bins.data(), 1, kept);
  kiss_fftri(p.inverse.get(), p.out_bins.data(), out);
}

// Overlap-save filtering with a change of FFT size: a window of input ending with the blocks that
// a pass completes is transformed, low-pass filtered, cut (or zero-extended) to the output's
// bins and transformed back at the output rate. Both FFT lengths span the same time, so bin k is
// the same frequency on both sides. The window reaches at least one block further back than the
// new blocks and the filter spans at most one block, so their output is free of the circular
// wrap. All whole blocks of a pass share one transform; which blocks share one depends only on
// the position in the signal, so the output does not depend on how the input was pushed.
BlockConverter::BlockConverter(std::uint32_t in_rate, std::uint32_t out_rate) {
  const std::size_t g = std::gcd(in_rate, out_rate);
  const std::size_t a = in_rate / g;
  const std::size_t b = out_rate / g;
  const std::size_t n = std::max<std::size_t>(1, (kSubBlockFrames + a - 1) / a);
  block_in_ = n * a;
  block_out_ = n * b;
  ratio_in_ = a;
  ratio_out_ = b;

  // Kaiser-windowed sinc centred on the output delay, expressed in input frames. It stops at the
  // lower Nyquist frequency, so nothing above it folds back by more than the attenuation.
  const double delay = static_cast<double>(output_delay()) * static_cast<double>(a) /
                       static_cast<double>(b);
  const double rate = static_cast<double>(in_rate);
  const double nyquist = std::min(in_rate, out_rate) / 2.0;
  const double span = 2.0 * delay;
  const double beta = kKaiserBeta;
  const double transition = (kAttenuationDb - 7.95) / (2.285 * 2.0 * kPi * span) * rate;
  const double cutoff = (nyquist - transition / 2.0) / rate;  // cycles per input frame
  if (!is_7_smooth(a) || !is_7_smooth(b)) {
    direct_ = true;
    step_num_ = a;
    step_den_ = b;
    make_phases(delay, cutoff, beta);
    return;
  }
  if (!is_5_smooth(a)) {
    make_two_stages(in_rate, delay);
    return;
  }
  const auto taps = static_cast<std::size_t>(std::floor(span)) + 1;
  std::vector<double> h(taps);
  for (std::size_t t = 0; t < taps; ++t) h[t] = kaiser_sinc(static_cast<double>(t), delay, cutoff, beta);
  make_plans(h);
}

void BlockConverter::make_plans(const std::vector<double>& h) {
  const std::size_t a = ratio_in_;
  const std::size_t b = ratio_out_;
  const std::size_t n = block_in_ / a;
  const std::size_t most_blocks = (block_in_ - 1 + kPassFrames) / block_in_;
  history_ = 0;
  std::size_t largest_out = 0;
  for (std::size_t q = 1; q <= most_blocks; ++q) {
    // The smallest window of q + 1 blocks or more whose lengths on both sides are even (for the
    // real FFT) and whose extra factor has only the primes the FFT handles fastest.
    std::size_t j = (q + 1) * n;
    while (!is_5_smooth(j) || (j * a) % 2 != 0 || (j * b) % 2 != 0) ++j;
    Plan p = make_plan(j * a, j * b, h);
    p.blocks = q;
    history_ = std::max(history_, p.window_in);
    largest_out = std::max(largest_out, p.window_out);
    plans_.push_back(std::move(p));
  }

  input_.assign(history_ + block_in_ + kPassFrames, 0.0f);
  end_ = history_;
  output_.assign(largest_out, 0.0f);
}

BlockConverter::~BlockConverter() = default;

std::size_t BlockConverter::next_output_count() const {
  return block_out_ * ((carried_ + kPassFrames) / block_in_);
}

void BlockConverter::reset() {
  carried_ = 0;
  std::fill(first_in_.begin(), first_in_.end(), 0.0f);
  if (direct_ || two_stage_) {
    next_t0_ = 0;
    next_phase_ = 0;
    input_.assign(history_, 0.0f);
    input_base_ = -static_cast<std::int64_t>(history_);
    return;
  }
  std::fill(input_.begin(), input_.end(), 0.0f);
  end_ = history_;
}

// The phase table: for each of the ratio_out_ positions of an output frame between two input
// frames, the filter's weights of the taps_ input frames that reach it, oldest first. taps_ is
// rounded up to a multiple of 8 (zero weights at the front) for the dot product below.
void BlockConverter::make_phases(double delay, double cutoff, double beta) {
  const auto reach = static_cast<std::size_t>(std::floor(2.0 * delay)) + 1;
  taps_ = (reach + 7) / 8 * 8;
  phases_.assign(step_den_ * taps_, 0.0f);
  for (std::size_t p = 0; p < step_den_; ++p) {
    const double frac = static_cast<double>(p) / static_cast<double>(step_den_);
    float* row = phases_.data() + p * taps_;
    for (std::size_t i = 0; i < reach; ++i) {
      row[taps_ - 1 - i] = static_cast<float>(kaiser_sinc(static_cast<double>(i) + frac, delay,
                                                          cutoff, beta));
    }
  }
  history_ = taps_;
  reset();
}

// The first stage turns the input rate R into M = R × up / down, between 20 and 40 kHz where it
// can, with the sharp low-pass of the whole converter (its band edges as in one stage); the
// second evaluates the M-rate signal at the output instants with a kernel short enough to pass
// the band and stop its images above M minus the band. The two delays add up to the converter's.
void BlockConverter::make_two_stages(std::uint32_t in_rate, double delay) {
  two_stage_ = true;
  if (in_rate < 20000) up_ = (20000 + in_rate - 1) / in_rate;
  while (in_rate % (down_ * 2) == 0 && in_rate / (down_ * 2) >= 20000 &&
         kPassFrames % (down_ * 2) == 0) {
    down_ *= 2;
  }
  const std::size_t mid = in_rate * up_ / down_;
  const std::size_t g = std::gcd(mid, std::size_t{kOutputRate});
  step_num_ = mid / g;
  step_den_ = kOutputRate / g;
  const double rate = static_cast<double>(in_rate);
  const double mid_rate = static_cast<double>(mid);
  const double nyquist = std::min<double>(in_rate, kOutputRate) / 2.0;

  // The band edges depend on the first stage's span, which the second one's delay shortens; two
  // rounds settle them.
  double second = 8.0;  // the second stage's delay, in M-rate frames
  double pass = 0, stop = 0, first_delay = 0;
  for (int round = 0; round < 2; ++round) {
    first_delay = delay - second * static_cast<double>(down_) / static_cast<double>(up_);
    const double transition =
        (kAttenuationDb - 7.95) / (2.285 * 2.0 * kPi * 2.0 * first_delay) * rate;
    pass = nyquist - transition / 2.0;
    stop = nyquist + transition / 2.0;
    const double width = (mid_rate - stop - pass) / mid_rate;  // cycles per M-rate frame
    second = std::ceil((kAttenuationDb - 7.95) / (2.285 * 2.0 * kPi * width) / 2.0);
  }
  first_delay = delay - second * static_cast<double>(down_) / static_cast<double>(up_);

  const auto taps = static_cast<std::size_t>(std::floor(2.0 * first_delay)) + 1;
  std::vector<double> h(taps);
  const double cutoff = (pass + stop) / 2.0 / rate;
  for (std::size_t t = 0; t < taps; ++t) {
    h[t] = kaiser_sinc(static_cast<double>(t), first_delay, cutoff, kKaiserBeta);
  }
  // The first stage's window: each pass's 1,024 frames after the filter's reach, with lengths on
  // both sides that are even and have only the factors 2, 3 and 5.
  std::size_t len = kPassFrames + taps;
  auto fits = [&](std::size_t n) {
    const std::size_t out = n * up_ / down_;
    return n % (2 * down_) == 0 && is_5_smooth(n) && out % 2 == 0 && is_5_smooth(out);
  };
  while (!fits(len)) ++len;
  first_ = std::make_unique<Plan>(make_plan(len, len * up_ / down_, h));
  first_in_.assign(len, 0.0f);
  first_out_.assign(first_->window_out, 0.0f);

  const double cutoff2 = (pass + (mid_rate - stop)) / 2.0 / mid_rate;
  make_phases(second, cutoff2, kKaiserBeta);
}

// Filters the newest pass of input and returns its frames at the middle rate.
std::span<const float> BlockConverter::run_first_stage(std::span<const float> in) {
  std::copy(first_in_.begin() + static_cast<std::ptrdiff_t>(in.size()), first_in_.end(),
            first_in_.begin());
  std::copy(in.begin(), in.end(), first_in_.end() - static_cast<std::ptrdiff_t>(in.size()));
  filter_window(*first_, first_in_.data(), first_out_.data());
  const std::size_t fresh = in.size() * up_ / down_;
  return std::span<const float>(first_out_).last(fresh);
}

namespace {

// Sum of a[i] × b[i] for i < n, n a multiple of 8, in eight lanes (two halves of four, which
// stay in registers where one vector of eight would not).
float dot8(const float* a, const float* b, std::size_t n) {
  using Lanes = float __attribute__((vector_size(16)));
  Lanes lo = {};
  Lanes hi = {};
  for (std::size_t i = 0; i < n; i += 8) {
    Lanes x0, x1, y0, y1;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&x1, a + i + 4, sizeof x1);
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&y1, b + i + 4, sizeof y1);
    lo += x0 * y0;
    hi += x1 * y1;
  }
  return ((lo[0] + hi[0]) + (lo[1] + hi[1])) + ((lo[2] + hi[2]) + (lo[3] + hi[3]));
}

}  // namespace

// Output frame m lies m × step_num_ / step_den_ frames after the stream's first frame; the
// outputs of a completed block need nothing of the stream beyond its end.
void BlockConverter::evaluate(std::span<const float> fresh, std::size_t produced, float* out) {
  input_.insert(input_.end(), fresh.begin(), fresh.end());
  // The position advances by whole frames and phases, with no division per output frame.
  const auto whole = static_cast<std::int64_t>(step_num_ / step_den_);
  const std::size_t part = step_num_ % step_den_;
  for (std::size_t k = 0; k < produced; ++k) {
    const auto first = static_cast<std::size_t>(next_t0_ + 1 - static_cast<std::int64_t>(taps_) -
                                                input_base_);
    out[k] = dot8(input_.data() + first, phases_.data() + next_phase_ * taps_, taps_);
    next_t0_ += whole;
    next_phase_ += part;
    if (next_phase_ >= step_den_) {
      next_phase_ -= step_den_;
      ++next_t0_;
    }
  }
  // Drop the input that no later output reaches.
  const std::int64_t keep_from = next_t0_ + 1 - static_cast<std::int64_t>(taps_);
  if (keep_from > input_base_) {
    const auto drop = static_cast<std::size_t>(keep_from - input_base_);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(drop));
    input_base_ = keep_from;
  }
}

void BlockConverter::run_blocks(Plan& plan, std::size_t end, float* out) {
  filter_window(plan, input_.data() + (end - plan.window_in), output_.data());
  const std::size_t produced = plan.blocks * block_out_;
  std::copy_n(output_.begin() + static_cast<std::ptrdiff_t>(plan.window_out - produced), produced,
              out);
}

std::size_t BlockConverter::process(std::span<const float> in, std::span<float> out) {
  assert(in.size() == kPassFrames && out.size() >= next_output_count());
  if (direct_ || two_stage_) {
    const std::size_t total = carried_ + in.size();
    const std::size_t produced = total / block_in_ * block_out_;
    carried_ = total % block_in_;
    evaluate(two_stage_ ? run_first_stage(in) : in, produced, out.data());
    return produced;
  }
  std::copy(in.begin(), in.end(), input_.begin() + static_cast<std::ptrdiff_t>(end_));
  end_ += in.size();
  const std::size_t total = carried_ + in.size();
  const std::size_t blocks = total / block_in_;
  carried_ = total % block_in_;
  if (blocks == 0) return 0;
  const std::size_t block_end = end_ - carried_;
  run_blocks(plans_[blocks - 1], block_end, out.data());
  // Keep the history before the newest block end, and the open block after it.
  std::copy(input_.begin() + static_cast<std::ptrdiff_t>(block_end - history_),
            input_.begin() + static_cast<std::ptrdiff_t>(end_), input_.begin());
  end_ = history_ + carried_;
  return blocks * block_out_;
}

Resampler::Resampler(std::uint32_t in_rate) : in_rate_(in_rate) {
  pending_.reserve(4096);
}
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

bool Resampler::follows_in_real_time(std::uint32_t in_rate) {
  if (in_rate == kOutputRate) return true;
  if (in_rate < 8000 || in_rate > 192000) return false;
  const std::size_t g = std::gcd(in_rate, kOutputRate);
  const std::size_t a = in_rate / g;
  const std::size_t b = kOutputRate / g;
  const std::size_t n = std::max<std::size_t>(1, (BlockConverter::kSubBlockFrames + a - 1) / a);
  if (n * a > BlockConverter::kPassFrames || n * b > BlockConverter::kPassFrames) return false;
  if (is_7_smooth(a) && is_7_smooth(b)) return true;
  // The direct form costs about block_in operations an output frame, and its phase table holds
  // b × block_in weights: at most half a pass, and 1 MiB.
  return n * a <= BlockConverter::kPassFrames / 2 && b * n * a <= (1u << 18);
}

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
