/*
 * Checks the capture pipeline one stage at a time, then as a whole: mix-down, 16-bit conversion,
 * level windows, stage building, chunk cutting and the WAV file. Most Framer tests fill
 * resampled() themselves and call push, so the samples reach metering and chunking without a
 * resampler; two go through push_input instead. Two recording sinks keep what the Framer emits, in
 * order, and the tests compare that with values worked out independently. The failing disk write
 * runs in a forked child, because its file-size limit holds for a whole process.
 */
#include "audio/framer.hpp"

#include "test_support/temp_dir.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

namespace quorvel::audio {
namespace {

namespace fs = std::filesystem;

// Keeps level reports in order of arrival. Any other kind of event makes std::get throw, so a test
// that uses this sink also fails if something besides a level is emitted.
class RecordingEvents : public EventSink {
 public:
  void emit(AppEvent event) override { levels.push_back(std::get<events::Level>(event)); }
  std::vector<events::Level> levels;
};

struct Chunk {
  std::vector<std::uint8_t> bytes;
  std::uint64_t start;
};

// Keeps each chunk with its start sample, so a test can check both the content and that the starts
// follow on without gaps. The pause, resume and finish calls are ignored.
class RecordingChunks : public ChunkSink {
 public:
  void on_chunk(std::vector<std::uint8_t> bytes, std::uint64_t start_sample) override {
    chunks.push_back({std::move(bytes), start_sample});
  }
  void on_pause() override {}
  void on_resume() override {}
  void on_finish() override {}
  std::vector<Chunk> chunks;
};

using test_support::TempDir;

// Used as input only: NaN compares unequal to itself, so an EXPECT_EQ against it could never pass.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Downmix, MixesWholeFramesWithTheReciprocal) {
  struct Case {
    std::vector<float> in;
    std::size_t channels;
    std::vector<float> out;
  };
  // In the first case (0.5, -0.5) gives 0, (1, 0) gives 0.5, and the lone 0.25 is dropped. In the
  // last, two samples do not make one frame of three channels.
  const Case cases[] = {
      {{0.5f, -0.5f, 1.0f, 0.0f, 0.25f}, 2, {0.0f, 0.5f}},
      // Six frames: four go through the vector lanes, two after them, then half a frame.
      {{0.5f, -0.5f, 1.0f, 0.0f, 0.25f, 0.25f, -1.0f, -0.5f, 0.75f, 0.25f, 0.125f, 0.375f, 0.5f},
       2,
       {0.0f, 0.5f, 0.25f, -0.75f, 0.5f, 0.25f}},
      {{0.3f, -0.2f}, 1, {0.3f, -0.2f}},
      {{0.3f, -0.2f}, 0, {}},
      {{0.1f, 0.2f}, 3, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> out = {9.0f};  // appended to, never emptied
    downmix_to_mono(c.in, c.channels, out);
    std::vector<float> expected = {9.0f};
    expected.insert(expected.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(out, expected) << c.channels;
  }
  // The float just above 0.1: a division by 3 would give 0.1 itself.
  std::vector<float> out;
  downmix_to_mono(std::vector<float>{0.1f, 0.1f, 0.1f}, 3, out);
  ASSERT_EQ(out.size(), 1u);
  // Adding 1 to the bits of a positive float gives the next float up. Comparing bits makes the
  // check exact, with no tolerance to hide the difference between multiplying and dividing.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), std::bit_cast<std::uint32_t>(0.1f) + 1);
  // Summing from -0.0 keeps the sign of a frame of negative zeros.
  out.clear();
  downmix_to_mono(std::vector<float>{-0.0f, -0.0f}, 2, out);
  // Needs signbit, since -0.0 == 0.0 holds and an equality check would pass either way. A sum
  // started from +0.0 would lose the sign here.
  EXPECT_TRUE(std::signbit(out[0]));
}

// The expected chunk bytes, low byte first. Going through uint16_t keeps the two's complement bits
// and makes the shift work on a non-negative value: -2 is 0xFFFE and becomes FE FF.
std::vector<std::uint8_t> le_bytes(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> b;
  for (auto s : samples) {
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s)));
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return b;
}

// The bytes of every chunk that one push and a flush of `xs` hand on.
std::vector<std::uint8_t> converted_by_a_push(const std::vector<float>& xs) {
  Framer framer(std::nullopt);
  RecordingEvents events;
  RecordingChunks chunks;
  framer.resampled() = xs;
  EXPECT_TRUE(framer.push(true, events, &chunks));
  // A push hands on full chunks only; without the flush, inputs shorter than 1,920 samples would
  // give no bytes, and longer ones would lose their end.
  framer.flush(&chunks);
  std::vector<std::uint8_t> bytes;
  for (const auto& c : chunks.chunks) bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
  return bytes;
}

TEST(SampleToI16, ConversionTable) {
  // 0.5 × 32,767 is 16,383.5 and rounds away from zero to 16,384; 2e-5 scales to about 0.66 and
  // gives 1, while 1e-5 scales to about 0.33 and gives 0. The limit is symmetric, so -32,768 does
  // not occur.
  const std::pair<float, std::int16_t> cases[] = {
      {0.0f, 0},       {0.5f, 16384},   {-0.5f, -16384}, {1.0f, 32767},  {-1.0f, -32767},
      {1.5f, 32767},   {-1.5f, -32767}, {kNaN, 0},       {kInf, 32767},  {-kInf, -32767},
      {1e-5f, 0},      {2e-5f, 1},      {-2e-5f, -1},
  };
  for (const auto& [x, v] : cases) EXPECT_EQ(sample_to_i16(x), v) << x;

  // The same through a push, which converts whole buffers in vector lanes: the table twice, so
  // that every value is converted both in a lane and in the remainder after the last lane.
  std::vector<float> xs;
  std::vector<std::int16_t> expected;
  for (int copy = 0; copy < 2; ++copy) {
    for (const auto& [x, v] : cases) {
      xs.push_back(x);
      expected.push_back(v);
    }
  }
  EXPECT_EQ(converted_by_a_push(xs), le_bytes(expected));
}

// The buffer conversion rounds in its own way; it must agree with sample_to_i16 everywhere, most
// of all next to the halves where the rounding turns: every half-step of the scale and the
// floats either side of it, and a spread of bit patterns over the whole range of floats.
TEST(SampleToI16, BufferConversionAgreesWithTheSampleConversion) {
  std::vector<float> xs;
  // The outermost halves, ±32,767.5 / 32,767, lie just beyond ±1 and so test the limiting too. The
  // nextafter targets of ±2 are outside that range, so they always mean one float down and one
  // float up.
  for (int k = -32768; k <= 32767; ++k) {
    const float half = (static_cast<float>(k) + 0.5f) / 32767.0f;
    xs.insert(xs.end(), {std::nextafter(half, -2.0f), half, std::nextafter(half, 2.0f)});
  }
  // The counter has 64 bits because a 32-bit one would wrap before reaching the bound. A step of
  // 65,537 changes both halves of the pattern: step i has i in the upper and the lower 16 bits,
  // which gives 65,536 patterns, NaNs among them.
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 65537) {
    xs.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
  std::vector<std::int16_t> expected;
  for (const float x : xs) expected.push_back(sample_to_i16(x));
  EXPECT_EQ(converted_by_a_push(xs), le_bytes(expected));
}

TEST(LevelMeter, ReportsEveryFullWindow) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<events::Level> reports;
  };
  // One bad sample among zeros is enough: if it entered the sum or the peak, the report could not
  // be 0.
  std::vector<float> nan_window(LevelMeter::kWindow, 0.0f);
  nan_window[7] = kNaN;
  std::vector<float> inf_window(LevelMeter::kWindow, 0.0f);
  inf_window[0] = -kInf;
  std::vector<float> mixed(LevelMeter::kWindow, 0.0f);
  mixed[0] = -0.8f;
  // The two-window case has 2,137 samples, so 5 stay in an open window and give no third report.
  // In the last case the single -0.8 gives a peak of 0.8 and an rms of sqrt(0.64 / 1066), about
  // 0.0245.
  const Case cases[] = {
      {"halves", std::vector<float>(LevelMeter::kWindow, 0.5f), {{0.5f, 0.5f}}},
      {"NaN is silence", nan_window, {{0.0f, 0.0f}}},
      {"infinity is silence", inf_window, {{0.0f, 0.0f}}},
      {"loud samples are limited", std::vector<float>(LevelMeter::kWindow, 2.0f), {{1.0f, 1.0f}}},
      {"one short", std::vector<float>(LevelMeter::kWindow - 1, 0.5f), {}},
      {"two windows", std::vector<float>(2 * LevelMeter::kWindow + 5, -0.25f),
       {{0.25f, 0.25f}, {0.25f, 0.25f}}},
      {"magnitude of a negative sample",
       mixed,
       {{static_cast<float>(std::sqrt(0.64 / LevelMeter::kWindow)), 0.8f}}},
  };
  for (const auto& c : cases) {
    RecordingEvents events;
    LevelMeter meter;
    meter.meter(c.samples, events);
    // Asserted rather than expected, because the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(events.levels.size(), c.reports.size()) << c.name;
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      EXPECT_FLOAT_EQ(events.levels[i].rms, c.reports[i].rms) << c.name;
      EXPECT_FLOAT_EQ(events.levels[i].peak, c.reports[i].peak) << c.name;
    }
  }
}

TEST(LevelMeter, PartialWindowCarriesOverToTheNextCall) {
  RecordingEvents events;
  LevelMeter meter;
  meter.meter(std::vector<float>(LevelMeter::kWindow - 1, 0.5f), events);
  EXPECT_TRUE(events.levels.empty());
  // The first sample completes the window of 1,066 and the second opens the next. An rms and peak
  // of 0.5 show that the 0.9 did not leak into the closed window.
  meter.meter(std::vector<float>{0.5f, 0.9f}, events);
  ASSERT_EQ(events.levels.size(), 1u);
  EXPECT_FLOAT_EQ(events.levels[0].rms, 0.5f);
  EXPECT_EQ(meter.count(), 1u);
}

TEST(InputStage, BuildRefusesZeroChannelsBeforeRateZero) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    const char* message;
  };
  // The case with both values 0 fixes the order of the tests: the channel message must win.
  const Case cases[] = {
      {48000, 0, "마이크를 열 수 없습니다. (채널 수가 0입니다)"},
      {0, 0, "마이크를 열 수 없습니다. (채널 수가 0입니다)"},
      {0, 2, "마이크를 열 수 없습니다. (표본화 주파수가 0입니다)"},
  };
  for (const auto& c : cases) {
    auto stage = build_input_stage(c.rate, c.channels);
    ASSERT_FALSE(stage);
    EXPECT_EQ(stage.error(), (AppError{ErrorCode::audio, c.message}));
  }
  auto ok = build_input_stage(44100, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->channels, 2);
  EXPECT_EQ(ok->resampler.in_rate(), 44100u);
}

// Samples that convert to a known 16-bit ramp.
std::vector<float> ramp(std::size_t from, std::size_t n) {
  std::vector<float> v(n);
  // The position is absolute, so successive calls continue one ramp. Staying below 30,000 avoids
  // the limit, and the float error of the division is far below the half step that would change
  // the rounded result.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((from + i) % 30000) / 32767.0f;
  return v;
}
std::vector<std::int16_t> ramp_i16(std::size_t from, std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((from + i) % 30000);
  return v;
}

TEST(Framer, CutsChunksAndKeepsTheRestUntilAFlush) {
  Framer framer(std::nullopt);
  RecordingEvents events;
  RecordingChunks chunks;
  // 4,000 samples are two chunks of 1,920 and a rest of 160.
  framer.resampled() = ramp(0, 4000);
  ASSERT_TRUE(framer.push(true, events, &chunks));
  ASSERT_EQ(chunks.chunks.size(), 2u);
  EXPECT_EQ(chunks.chunks[0].start, 0u);
  EXPECT_EQ(chunks.chunks[1].start, 1920u);
  EXPECT_EQ(chunks.chunks[0].bytes, le_bytes(ramp_i16(0, 1920)));
  EXPECT_EQ(chunks.chunks[1].bytes, le_bytes(ramp_i16(1920, 1920)));
  EXPECT_EQ(framer.unsent_samples(), 160u);
  EXPECT_EQ(framer.samples_total(), 4000u);

  framer.flush(&chunks);
  ASSERT_EQ(chunks.chunks.size(), 3u);
  EXPECT_EQ(chunks.chunks[2].start, 3840u);
  EXPECT_EQ(chunks.chunks[2].bytes, le_bytes(ramp_i16(3840, 160)));
  framer.flush(&chunks);  // nothing left
  EXPECT_EQ(chunks.chunks.size(), 3u);

  framer.resampled() = ramp(4000, 1920);
  ASSERT_TRUE(framer.push(true, events, &chunks));
  ASSERT_EQ(chunks.chunks.size(), 4u);
  // After a flush, chunk starts are no longer multiples of 1,920: the short chunk ended at 4,000,
  // so the next one begins there.
  EXPECT_EQ(chunks.chunks[3].start, 4000u);
  EXPECT_EQ(framer.next_start(), 5920u);
  // The flush leaves the level window alone. The first push reports 3 windows and carries 802
  // samples over; with 1,920 more, 2 further windows fill, 5 in all.
  EXPECT_EQ(events.levels.size(), 5920u / LevelMeter::kWindow);
}

TEST(Framer, WithoutWritingOnlyTheLevelMoves) {
  TempDir dir;
  auto wav = write_wav_header(dir.path() / "rec.wav");
  ASSERT_TRUE(wav);
  Framer framer(std::move(*wav));
  RecordingEvents events;
  RecordingChunks chunks;
  framer.resampled() = std::vector<float>(4000, 0.5f);
  ASSERT_TRUE(framer.push(false, events, &chunks));
  EXPECT_EQ(events.levels.size(), 3u);
  EXPECT_TRUE(chunks.chunks.empty());
  EXPECT_EQ(framer.samples_total(), 0u);
  EXPECT_EQ(framer.next_start(), 0u);
  EXPECT_EQ(framer.wav()->data_bytes(), 0u);
  EXPECT_EQ(framer.unsent_samples(), 0u);
}

TEST(Framer, WithoutAChunkSinkChunksAreDroppedButCounted) {
  Framer framer(std::nullopt);
  RecordingEvents events;
  // One full chunk is dropped by the push and the remaining 80 samples by the flush; next_start()
  // must move past both.
  framer.resampled() = ramp(0, 2000);
  ASSERT_TRUE(framer.push(true, events, nullptr));
  framer.flush(nullptr);
  EXPECT_EQ(framer.next_start(), 2000u);
  EXPECT_EQ(framer.unsent_samples(), 0u);
}

TEST(Framer, NewStageRestartsTheLevelWindowOnly) {
  Framer framer(std::nullopt);
  RecordingEvents events;
  // 16 kHz is the output rate, so the resampler passes samples through one for one and the window
  // can be filled to exactly one short.
  auto stage = build_input_stage(16000, 1);
  ASSERT_TRUE(stage);
  framer.install_stage(std::move(*stage));
  ASSERT_TRUE(framer.push_input(std::vector<float>(LevelMeter::kWindow - 1, 0.5f), true, events,
                                nullptr));
  auto again = build_input_stage(16000, 1);
  ASSERT_TRUE(again);
  framer.install_stage(std::move(*again));
  // This sample would complete the window if the new stage had not restarted it. The sample count
  // and the partial chunk, by contrast, run on to 1,066.
  ASSERT_TRUE(framer.push_input(std::vector<float>{0.5f}, true, events, nullptr));
  EXPECT_TRUE(events.levels.empty());
  EXPECT_EQ(framer.samples_total(), LevelMeter::kWindow);
  EXPECT_EQ(framer.unsent_samples(), LevelMeter::kWindow);
}

TEST(Framer, RecordingThroughTheStageFillsTheFileAndTheChunks) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  auto wav = write_wav_header(path);
  ASSERT_TRUE(wav);
  Framer framer(std::move(*wav));
  auto stage = build_input_stage(48000, 2);
  ASSERT_TRUE(stage);
  framer.install_stage(std::move(*stage));
  RecordingEvents events;
  RecordingChunks chunks;
  std::vector<float> buffer(2 * 480);  // 10 ms of stereo
  for (int i = 0; i < 150; ++i) {
    for (std::size_t f = 0; f < 480; ++f) {
      const float x = 0.4f * std::sin(static_cast<float>(i * 480 + f) * 0.05f);
      buffer[2 * f] = x;
      buffer[2 * f + 1] = -0.5f * x;
    }
    ASSERT_TRUE(framer.push_input(buffer, true, events, &chunks));
  }
  // The resampler still holds delayed samples, so its tail must be pushed before the flush, or the
  // tail's own partial chunk would stay unsent, and before the header is finalized, since it adds
  // to the file.
  ASSERT_TRUE(framer.push_resampler_tail(events, &chunks));
  framer.flush(&chunks);
  ASSERT_FALSE(finalize_wav_header(*framer.wav()));

  // 150 buffers of 480 frames are 72,000 frames at 48 kHz, a third of which come out at 16 kHz.
  EXPECT_EQ(framer.samples_total(), 24000u);  // 1.5 s
  std::uint64_t next = 0;
  std::vector<std::uint8_t> streamed;
  for (const auto& c : chunks.chunks) {
    EXPECT_EQ(c.start, next);
    next += c.bytes.size() / 2;
    streamed.insert(streamed.end(), c.bytes.begin(), c.bytes.end());
  }
  EXPECT_EQ(next, 24000u);
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> file(std::istreambuf_iterator<char>(in), {});
  // A 44-byte header and two bytes a sample. This must hold before the comparison below, as
  // std::equal is given no end for the file.
  ASSERT_EQ(file.size(), 44u + 48000u);
  EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), file.begin() + 44));
}

// A push whose file write fails: run in a child whose file-size limit the first buffer write
// exceeds.
TEST(Framer, FailedWriteCountsNothingOfThatPush) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 1,000 bytes returns an error instead of killing the
    // child. The child leaves through _exit, which skips destructors and exit handlers inherited
    // from the test process.
    const rlimit lim{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(20);
    auto wav = write_wav_header(path);
    if (!wav) ::_exit(21);
    Framer framer(std::move(*wav));
    RecordingEvents events;
    RecordingChunks chunks;
    framer.resampled() = std::vector<float>(3000, 0.25f);
    // These 6,000 bytes succeed despite the limit because they still fit in the writer's buffer.
    if (!framer.push(true, events, &chunks)) ::_exit(22);
    framer.resampled() = std::vector<float>(20000, 0.25f);  // more than the 32 KiB buffer holds
    const auto r = framer.push(true, events, &chunks);
    if (r) ::_exit(23);
    // rfind from position 0 can match only at the start, so this is a prefix test; the detail in
    // parentheses is left open.
    if (r.error().code != ErrorCode::io ||
        r.error().message.rfind("녹음 파일에 쓸 수 없습니다. 저장 공간을 확인해 주세요. (", 0) != 0) {
      ::_exit(24);
    }
    // All values are those of the first push: 3,000 samples, one chunk of 1,920 and 1,080 waiting.
    if (framer.samples_total() != 3000 || framer.next_start() != 1920 ||
        framer.unsent_samples() != 1080 || framer.wav()->data_bytes() != 6000 ||
        chunks.chunks.size() != 1) {
      ::_exit(25);
    }
    // Both pushes count here: 23,000 samples fill 21 windows.
    if (events.levels.size() != 23000 / LevelMeter::kWindow) ::_exit(26);  // metered before
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a child killed by a signal from one that exited; in the latter case, codes 20 to 26 name
  // the check that failed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvel::audio
