/*
 * Checks the sample conversions on small in-memory buffers, with no audio device. A table drives
 * convert_to_float through each format it supports, and the remaining tests cover container bits,
 * odd buffer lengths, the sink call and the refused formats. Results are compared for exact
 * equality, so a change in scaling or rounding shows up as a failure.
 */
#include "capture/sample_format.hpp"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace quorvel::capture {
namespace {

// T is named at each call because it fixes the sample width: plain integer literals would
// otherwise deduce int and pack four bytes each on common platforms.
template <class T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

struct ConversionCase {
  SampleFormat format;
  std::vector<std::byte> input;
  std::vector<float> expected;
};

// Up to 24 bits the maximum stays below 1, as in 127 / 128 = 0.9921875; the 32-bit and 64-bit
// maxima round up to 1.0. The f32 row leaves [-1, 1] to show that nothing is clipped.
TEST(SampleFormat, ConvertsEveryTypeAtItsMinimumZeroPointAndMaximum) {
  using std::numeric_limits;
  const std::vector<ConversionCase> cases = {
      {SampleFormat::i8, bytes_of<std::int8_t>({-128, 0, 127}), {-1.0f, 0.0f, 0.9921875f}},
      {SampleFormat::i16, bytes_of<std::int16_t>({-32768, 0, 32767}),
       {-1.0f, 0.0f, 0.999969482421875f}},
      {SampleFormat::i24, bytes_of<std::int32_t>({-8388608, 0, 8388607}),
       {-1.0f, 0.0f, 8388607.0f / 8388608.0f}},
      {SampleFormat::i32,
       bytes_of<std::int32_t>({numeric_limits<std::int32_t>::min(), 0,
                               numeric_limits<std::int32_t>::max()}),
       {-1.0f, 0.0f, 1.0f}},
      {SampleFormat::i64,
       bytes_of<std::int64_t>({numeric_limits<std::int64_t>::min(), 0,
                               numeric_limits<std::int64_t>::max()}),
       {-1.0f, 0.0f, 1.0f}},
      {SampleFormat::u8, bytes_of<std::uint8_t>({0, 128, 255}), {-1.0f, 0.0f, 0.9921875f}},
      {SampleFormat::u16, bytes_of<std::uint16_t>({0, 32768, 65535}),
       {-1.0f, 0.0f, 0.999969482421875f}},
      {SampleFormat::u24, bytes_of<std::uint32_t>({0, 8388608, 16777215}),
       {-1.0f, 0.0f, 8388607.0f / 8388608.0f}},
      {SampleFormat::u32, bytes_of<std::uint32_t>({0, 2147483648u, 4294967295u}),
       {-1.0f, 0.0f, 1.0f}},
      {SampleFormat::u64,
       bytes_of<std::uint64_t>({0, std::uint64_t{1} << 63, numeric_limits<std::uint64_t>::max()}),
       {-1.0f, 0.0f, 1.0f}},
      {SampleFormat::f32, bytes_of<float>({-1.5f, 0.0f, 2.0f}), {-1.5f, 0.0f, 2.0f}},
      {SampleFormat::f64, bytes_of<double>({-1.0, 0.1, 1.5}), {-1.0f, 0.1f, 1.5f}},
  };
  for (const auto& c : cases) {
    // The assertions below are shared by all rows, so the trace tells which format failed.
    SCOPED_TRACE(std::string(format_name(c.format)));
    const std::vector<float> got = convert_to_float(c.format, c.input);
    // Must stop the test on a mismatch, as the loop indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.expected[i]) << i;
  }
}

TEST(SampleFormat, TakesTwentyFourBitSamplesFromTheLowBitsOfTheirContainer) {
  // Whatever sits in the container's upper byte, bit 23 is the sign.
  EXPECT_EQ(i24_to_float(static_cast<std::int32_t>(0x00800000)), -1.0f);
  // The set upper byte makes the container negative, yet bit 23 is clear, so the result is
  // positive.
  EXPECT_EQ(i24_to_float(static_cast<std::int32_t>(0xFF7FFFFF)), 8388607.0f / 8388608.0f);
  // Masked to 0x800000, the unsigned midpoint, hence 0.
  EXPECT_EQ(u24_to_float(0xFF800000u), 0.0f);
}

TEST(SampleFormat, IgnoresATrailingPartialSampleAndForwardsEmptyBuffers) {
  auto bytes = bytes_of<std::int16_t>({16384});
  // Three bytes now: one whole sample, 16384 / 32768 = 0.5, and one byte to be ignored.
  bytes.push_back(std::byte{0x7f});
  EXPECT_EQ(convert_to_float(SampleFormat::i16, bytes), std::vector<float>{0.5f});

  std::vector<InputEvent> seen;
  InputSink sink = [&](InputEvent e) { seen.push_back(std::move(e)); };
  input_sample_callback(sink, SampleFormat::f32, {});
  // Guards the access to seen[0] below.
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<input::Samples>(seen[0]));
  EXPECT_TRUE(std::get<input::Samples>(seen[0]).samples.empty());
}

TEST(SampleFormat, RefusesOnlyTheDsdFormats) {
  for (auto f : {SampleFormat::dsdu8, SampleFormat::dsdu16, SampleFormat::dsdu32}) {
    EXPECT_FALSE(is_supported(f)) << format_name(f);
  }
  // f64 sits right before the DSD formats in the enumeration.
  EXPECT_TRUE(is_supported(SampleFormat::f64));
  EXPECT_EQ(format_name(SampleFormat::dsdu8), "dsdu8");
}

}  // namespace
}  // namespace quorvel::capture
