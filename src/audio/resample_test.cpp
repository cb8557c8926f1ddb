/*
 * Pushes generated noise and sine tones through the converters and checks block sizes, frame
 * counts, repeatability, alignment and filter gain. Most signal tests run a whole signal through
 * one push and one flush and judge the joined output. The tone measurements build on that path and
 * compare the result with an ideal sine computed directly at 16 kHz. Both push and flush append to
 * the vector they get, so a test clears it wherever it wants the output of one call alone.
 */
#include "audio/resample.hpp"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace quorvel::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

Resampler make(std::uint32_t rate) {
  auto r = Resampler::create(rate);
  EXPECT_TRUE(r) << rate;
  // A Resampler can be moved but not copied, so it has to be moved out of the result.
  return std::move(*r);
}

// The phase is 0 at frame 0 and the default amplitude is 0.5; run_tone relies on both when it
// builds its ideal sine.
std::vector<float> tone(std::uint32_t rate, double hz, std::size_t frames, double amp = 0.5) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[i] = static_cast<float>(amp * std::sin(2 * kPi * hz * static_cast<double>(i) / rate));
  }
  return v;
}

// A fixed seed gives the same samples on each call, so separate conversions can be compared value
// for value.
std::vector<float> noise(std::size_t frames, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(frames);
  for (auto& x : v) x = d(gen);
  return v;
}

// The whole signal in one push, then a flush.
std::vector<float> convert(std::uint32_t rate, const std::vector<float>& in) {
  Resampler r = make(rate);
  std::vector<float> out;
  EXPECT_TRUE(r.push(in, out));
  EXPECT_TRUE(r.flush(out));
  return out;
}

// Integer form of the ceiling: 1,000 frames at 44,100 Hz give (16,000,000 + 44,099) / 44,100 =
// 363, and 0 frames give 0.
std::uint64_t expected_frames(std::uint64_t n, std::uint32_t rate) {
  return (n * 16000 + rate - 1) / rate;
}

TEST(BlockConverter, BlockSizesFollowTheRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t block_in, block_out, delay;
  };
  // Each block_in is a multiple of the reduced input ratio that reaches at least 256.
  // 48,000:16,000 reduces to 3:1, so 256 rounds up to 258 and gives 86 out; 44,100:16,000 reduces
  // to 441:160, which is long enough as it is. The delay is half the output block rounded down, so
  // 43 gives 21.
  const Case cases[] = {
      {8000, 256, 512, 256},  {11025, 441, 640, 320}, {22050, 441, 320, 160},
      {24000, 258, 172, 86},  {32000, 256, 128, 64},  {44100, 441, 160, 80},
      {48000, 258, 86, 43},   {88200, 441, 80, 40},   {96000, 258, 43, 21},
      {192000, 264, 22, 11},  {44000, 264, 96, 48},   {8800, 264, 480, 240},
  };
  for (const auto& c : cases) {
    BlockConverter conv(c.rate, 16000);
    EXPECT_EQ(conv.block_in(), c.block_in) << c.rate;
    EXPECT_EQ(conv.block_out(), c.block_out) << c.rate;
    EXPECT_EQ(conv.output_delay(), c.delay) << c.rate;
    EXPECT_EQ(conv.next_output_count(), c.block_out * (1024 / c.block_in)) << c.rate;
  }
}

TEST(BlockConverter, EachPassGivesWhatItAnnouncedAndCarriesTheRest) {
  BlockConverter conv(44100, 16000);
  std::vector<float> in(1024, 0.25f), out(2000);
  std::size_t carried = 0;
  for (int pass = 0; pass < 20; ++pass) {
    // Read before process, which changes the carried count. The carry runs 0, 142, 284, 426, so
    // the fourth pass holds 1,450 frames and gives three blocks, 480 frames, where the earlier
    // ones give 320.
    const std::size_t announced = conv.next_output_count();
    EXPECT_EQ(announced, 160 * ((carried + 1024) / 441));
    EXPECT_EQ(conv.process(in, out), announced);
    carried = (carried + 1024) % 441;
  }
  conv.reset();
  EXPECT_EQ(conv.next_output_count(), 320u);
}

TEST(Resampler, FollowsInRealTimeOnlyWhereTheBlocksStaySmall) {
  // 16,336 and 16,000 share only the divisor 16, which leaves blocks of 1,021 frames: within a
  // pass, but over the 512 allowed in direct form.
  const struct {
    std::uint32_t rate;
    bool follows;
  } cases[] = {
      {8000, true},   {11025, true}, {16000, true},  {22050, true},  {24000, true},
      {32000, true},  {44100, true}, {48000, true},  {88200, true},  {96000, true},
      {192000, true}, {44101, false},  // block_in 44,101
      {47999, false}, {16001, false}, {7999, false}, {4000, false},  // below 8 kHz
      {192001, false}, {384000, false}, {0, false},
      {44000, true},   {8800, true},     // direct form, small blocks
      {16336, false},  // direct form with blocks of 1,021 frames
  };
  for (const auto& c : cases) EXPECT_EQ(Resampler::follows_in_real_time(c.rate), c.follows) << c.rate;
}

TEST(Resampler, RateZeroIsRefused) {
  auto r = Resampler::create(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AppError{ErrorCode::audio, "마이크를 열 수 없습니다. (표본화 주파수가 0입니다)"}));
}

TEST(Resampler, PassThroughAt16kHzHandsOutExactlyItsInput) {
  Resampler r = make(16000);
  EXPECT_TRUE(r.is_pass_through());
  EXPECT_EQ(r.delay_left(), 0u);
  const auto in = noise(5000, 1);
  std::vector<float> out;
  ASSERT_TRUE(r.push(in, out));
  EXPECT_EQ(out, in);
  // The vector is not cleared first, so equality with the input also shows that flush adds nothing
  // here.
  ASSERT_TRUE(r.flush(out));
  EXPECT_EQ(out, in);
  EXPECT_EQ(r.frames_in(), 0u);
}

TEST(Resampler, WorkedFigureAt48kHz) {
  Resampler r = make(48000);
  std::vector<float> out;
  ASSERT_TRUE(r.push(noise(48000, 2), out));
  // 46 passes take 47,104 frames and leave 896 pending. They complete 182 blocks of 258, hence 182
  // × 86 = 15,652 frames, less the delay of 43. The flush brings the total to 16,000.
  EXPECT_EQ(out.size(), 15609u);
  EXPECT_EQ(r.pending_frames(), 896u);
  out.clear();
  ASSERT_TRUE(r.flush(out));
  EXPECT_EQ(out.size(), 391u);
  EXPECT_EQ(r.delay_left(), 43u);
  EXPECT_EQ(r.frames_in(), 0u);
  EXPECT_EQ(r.frames_out(), 0u);
}

TEST(Resampler, WorkedFigureAt44100Hz) {
  Resampler r = make(44100);
  std::vector<float> out;
  ASSERT_TRUE(r.push(noise(1000, 3), out));
  EXPECT_EQ(out.size(), 0u);
  ASSERT_TRUE(r.flush(out));
  // Each padded pass completes two blocks, 320 frames. The first loses the delay of 80, and the
  // second is cut so that the total is 363.
  EXPECT_EQ(out.size(), 363u);  // 240 from the first padded pass, 123 from the second
}

TEST(Resampler, SignalPlusFlushGivesCeilOfTheRatio) {
  // 8,800 and 44,000 Hz (blocks with the factor 11) take the direct form.
  const std::uint32_t rates[] = {8000, 8800, 11025, 16000, 22050, 24000, 32000,
                                 44000, 44100, 48000, 88200, 96000, 192000};
  // The lengths lie on both sides of a 1,024-frame pass. At 48 kHz, 4,801 frames make 1,600.33
  // output frames and must round up to 1,601.
  const std::size_t lengths[] = {0, 1, 255, 1023, 1024, 1025, 4801, 48000, 100003};
  for (const auto rate : rates) {
    for (const auto n : lengths) {
      EXPECT_EQ(convert(rate, noise(n, 4)).size(), expected_frames(n, rate)) << rate << " " << n;
    }
  }
}

TEST(Resampler, RandomSizedPiecesGiveBitIdenticalOutput) {
  for (const std::uint32_t rate : {8000u, 8800u, 11025u, 22050u, 44000u, 44100u, 48000u, 96000u}) {
    const auto in = noise(70001, 5);
    const auto whole = convert(rate, in);
    std::mt19937 gen(rate);
    std::uniform_int_distribution<std::size_t> size(1, 5000);
    Resampler r = make(rate);
    std::vector<float> pieces, out;
    for (std::size_t at = 0; at < in.size();) {
      // Pieces may be shorter than a pass or span several; the minimum trims the last one to end
      // exactly at the signal's end.
      const std::size_t n = std::min(size(gen), in.size() - at);
      out.clear();
      ASSERT_TRUE(r.push(std::span(in).subspan(at, n), out));
      pieces.insert(pieces.end(), out.begin(), out.end());
      at += n;
    }
    out.clear();
    ASSERT_TRUE(r.flush(out));
    pieces.insert(pieces.end(), out.begin(), out.end());
    // Must stop the test on a mismatch, because memcmp below reads whole.size() floats from both
    // vectors.
    ASSERT_EQ(pieces.size(), whole.size()) << rate;
    EXPECT_EQ(std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(float)), 0) << rate;
  }
}

TEST(Resampler, AfterAFlushTheNextSignalStartsAfresh) {
  for (const std::uint32_t rate : {44100u, 48000u}) {
    const auto in = noise(30000, 6);
    Resampler r = make(rate);
    std::vector<float> first, second;
    ASSERT_TRUE(r.push(in, first));
    ASSERT_TRUE(r.flush(first));
    // Reuses the same resampler, so carried frames, filter history or an unrestored delay would
    // show up as a difference from the first run.
    ASSERT_TRUE(r.push(in, second));
    ASSERT_TRUE(r.flush(second));
    EXPECT_EQ(first, second) << rate;
    EXPECT_EQ(first, convert(rate, in)) << rate;
  }
}

// Gain of a sine through the converter, measured away from the edges, against the ideal sine at
// 16 kHz; also the lag (in output frames) at which it matches best.
struct ToneResult {
  double gain_db;
  // Positive when the output comes late.
  int best_lag;
  double error_db;  // residual against the ideal sine at the best lag, relative to the signal
};

ToneResult run_tone(std::uint32_t rate, double hz) {
  const std::size_t n = rate;  // one second
  const auto out = convert(rate, tone(rate, hz, n));
  // One second gives 16,000 output frames, so 12,000 remain after cutting the ends, where the
  // filter also covers the silence around the signal.
  const std::size_t from = 2000, to = out.size() - 2000;
  double in_energy = 0, out_energy = 0;
  for (std::size_t i = from; i < to; ++i) {
    // Above 8 kHz this sine is itself folded, but it keeps its energy: 12 kHz gives 0, -0.5, 0,
    // 0.5, with the usual mean square of 0.125. It therefore still serves as the reference for
    // stopped tones.
    const double ideal = 0.5 * std::sin(2 * kPi * hz * static_cast<double>(i) / 16000);
    in_energy += ideal * ideal;
    out_energy += double{out[i]} * out[i];
  }
  ToneResult r{10 * std::log10(out_energy / in_energy), 0, 0};
  double best = 1e300;
  for (int lag = -5; lag <= 5; ++lag) {
    double err = 0;
    for (std::size_t i = from; i < to; ++i) {
      const double ideal =
          0.5 * std::sin(2 * kPi * hz * (static_cast<double>(i) - lag) / 16000);
      err += (out[i] - ideal) * (out[i] - ideal);
    }
    if (err < best) {
      best = err;
      r.best_lag = lag;
    }
  }
  r.error_db = 10 * std::log10(best / in_energy);
  return r;
}

TEST(Resampler, OutputIsAlignedWithItsInput) {
  for (const std::uint32_t rate : {8000u, 8800u, 11025u, 22050u, 44000u, 44100u, 48000u}) {
    const auto r = run_tone(rate, 440);
    EXPECT_EQ(r.best_lag, 0) << rate;
    // One frame of lag at 440 Hz turns the phase by 0.17 rad and would leave a residual near -15
    // dB.
    EXPECT_LT(r.error_db, -60) << rate;
  }
}

TEST(Resampler, PassBandPassesAndFoldingFrequenciesAreStopped) {
  // The filter is built for 80 dB of stop-band attenuation (it measures some 106 dB): a weaker
  // window or a shorter filter lets a folding tone through above this.
  constexpr double kStop = -80;
  struct Case {
    std::uint32_t rate;
    double hz;
    double min_db, max_db;
  };
  const Case cases[] = {
      {48000, 1000, -0.5, 0.5},   {44100, 1000, -0.5, 0.5},    {8000, 1000, -0.5, 0.5},
      {22050, 5000, -0.5, 0.5},   {48000, 6000, -0.5, 0.5},    {48000, 12000, -500, kStop},
      {44100, 9000, -500, kStop}, {48000, 20000, -500, kStop}, {22050, 10000, -500, kStop},
      {44000, 1000, -0.5, 0.5},   {44000, 6000, -0.5, 0.5},    {44000, 9000, -500, kStop},
      {8800, 1000, -0.5, 0.5},    {44000, 20000, -500, kStop}, {11025, 5000, -0.5, 0.5},
      {8000, 3500, -0.5, 0.5},
  };
  for (const auto& c : cases) {
    const double db = run_tone(c.rate, c.hz).gain_db;
    // For stopped tones the floor of -500 still rejects an all-zero output, whose gain is minus
    // infinity.
    EXPECT_GE(db, c.min_db) << c.rate << " Hz " << c.hz;
    EXPECT_LE(db, c.max_db) << c.rate << " Hz " << c.hz;
  }
}

}  // namespace
}  // namespace quorvel::audio
