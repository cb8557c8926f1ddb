/*
 * Turns the raw bytes of a captured buffer into float samples and hands them on. A buffer enters
 * through input_sample_callback; convert_to_float picks the element type and the one-sample
 * function for its format, and convert_each runs that function over the buffer. Signed integers
 * are only scaled, while unsigned ones are first moved down by half their range so that their
 * midpoint becomes 0. Nothing is kept between calls, so each buffer converts independently of the
 * one before.
 */
#include "capture/sample_format.hpp"

#include <cmath>
#include <cstring>

namespace quorvel::capture {
namespace {

// T sets both the read width and the stride, so 24-bit formats pass a 32-bit type to step over
// whole containers.
template <class T>
std::vector<float> convert_each(std::span<const std::byte> bytes, float (*one)(T)) {
  // The division drops leftover bytes: 7 bytes of a 2-byte type give n = 3, and an empty buffer
  // gives 0.
  const std::size_t n = bytes.size() / sizeof(T);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    // Copying the bytes works at any alignment; reading through a cast pointer would need bytes
    // aligned for T.
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    out[i] = one(v);
  }
  return out;
}

// Exact powers of two: the multiplication never rounds.
constexpr float kPow2m7 = 1.0f / 128.0f;
constexpr float kPow2m15 = 1.0f / 32768.0f;
const float kPow2m23 = std::ldexp(1.0f, -23);
const float kPow2m31 = std::ldexp(1.0f, -31);
const float kPow2m63 = std::ldexp(1.0f, -63);

}  // namespace

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8: return "i8";
    case SampleFormat::i16: return "i16";
    case SampleFormat::i24: return "i24";
    case SampleFormat::i32: return "i32";
    case SampleFormat::i64: return "i64";
    case SampleFormat::u8: return "u8";
    case SampleFormat::u16: return "u16";
    case SampleFormat::u24: return "u24";
    case SampleFormat::u32: return "u32";
    case SampleFormat::u64: return "u64";
    case SampleFormat::f32: return "f32";
    case SampleFormat::f64: return "f64";
    case SampleFormat::dsdu8: return "dsdu8";
    case SampleFormat::dsdu16: return "dsdu16";
    case SampleFormat::dsdu32: return "dsdu32";
  }
  // With no default label, a compiler can warn about an enumerator left out; only values outside
  // the enumeration get here.
  return "?";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8:
    case SampleFormat::u8:
    case SampleFormat::dsdu8: return 1;
    case SampleFormat::i16:
    case SampleFormat::u16:
    case SampleFormat::dsdu16: return 2;
    case SampleFormat::i24:
    case SampleFormat::u24:
    case SampleFormat::i32:
    case SampleFormat::u32:
    case SampleFormat::f32:
    case SampleFormat::dsdu32: return 4;
    case SampleFormat::i64:
    case SampleFormat::u64:
    case SampleFormat::f64: return 8;
  }
  return 1;
}

// Works by exclusion: a new enumerator counts as supported at once, so it also needs a case in
// convert_to_float.
bool is_supported(SampleFormat format) {
  return format != SampleFormat::dsdu8 && format != SampleFormat::dsdu16 &&
         format != SampleFormat::dsdu32;
}

float sample_to_float(std::int8_t v) { return static_cast<float>(v) * kPow2m7; }
float sample_to_float(std::int16_t v) { return static_cast<float>(v) * kPow2m15; }
float i24_to_float(std::int32_t container) {
  // Sign-extend from bit 23: the container's upper byte is not trusted.
  const auto low = static_cast<std::uint32_t>(container) & 0xFFFFFFu;
  // Flipping bit 23 and subtracting 2^23 extends the sign without a branch: 0xFFFFFF becomes
  // 0x7FFFFF, and 8388607 - 8388608 = -1.
  const std::int32_t v = static_cast<std::int32_t>(low ^ 0x800000u) - 0x800000;
  return static_cast<float>(v) * kPow2m23;
}
// A float holds 24 significant bits, so the cast rounds large values: 2147483647 becomes 2^31 and
// the result is exactly 1.0.
float sample_to_float(std::int32_t v) { return static_cast<float>(v) * kPow2m31; }
float sample_to_float(std::int64_t v) { return static_cast<float>(v) * kPow2m63; }
float sample_to_float(std::uint8_t v) { return static_cast<float>(int{v} - 128) * kPow2m7; }
float sample_to_float(std::uint16_t v) {
  return static_cast<float>(std::int32_t{v} - 32768) * kPow2m15;
}
float u24_to_float(std::uint32_t container) {
  // The mask leaves at most 16777215, which fits a signed 32-bit integer, so the subtraction
  // cannot overflow.
  const auto v = static_cast<std::int32_t>(container & 0xFFFFFFu) - 0x800000;
  return static_cast<float>(v) * kPow2m23;
}
float sample_to_float(std::uint32_t v) {
  // The difference is taken in 64 bits because v can reach 4294967295, beyond the signed 32-bit
  // range.
  return static_cast<float>(static_cast<std::int64_t>(v) - (std::int64_t{1} << 31)) * kPow2m31;
}
// For example, 0 turns into the most negative 64-bit integer and gives -1.0, while 2^63 turns into
// 0.
float sample_to_float(std::uint64_t v) {
  // v - 2^63 as a signed number: flipping the top bit is exact where a subtraction would overflow.
  return static_cast<float>(static_cast<std::int64_t>(v ^ (std::uint64_t{1} << 63))) * kPow2m63;
}
float sample_to_float(float v) { return v; }
float sample_to_float(double v) { return static_cast<float>(v); }

std::vector<float> convert_to_float(SampleFormat format, std::span<const std::byte> bytes) {
  switch (format) {
    case SampleFormat::i8:
      return convert_each<std::int8_t>(bytes, [](std::int8_t v) { return sample_to_float(v); });
    case SampleFormat::i16:
      return convert_each<std::int16_t>(bytes, [](std::int16_t v) { return sample_to_float(v); });
    // The 24-bit functions have names of their own, since their parameter types equal those of the
    // 32-bit overloads, and can be passed without a lambda.
    case SampleFormat::i24: return convert_each<std::int32_t>(bytes, i24_to_float);
    case SampleFormat::i32:
      return convert_each<std::int32_t>(bytes, [](std::int32_t v) { return sample_to_float(v); });
    case SampleFormat::i64:
      return convert_each<std::int64_t>(bytes, [](std::int64_t v) { return sample_to_float(v); });
    case SampleFormat::u8:
      return convert_each<std::uint8_t>(bytes, [](std::uint8_t v) { return sample_to_float(v); });
    case SampleFormat::u16:
      return convert_each<std::uint16_t>(bytes,
                                         [](std::uint16_t v) { return sample_to_float(v); });
    case SampleFormat::u24: return convert_each<std::uint32_t>(bytes, u24_to_float);
    case SampleFormat::u32:
      return convert_each<std::uint32_t>(bytes,
                                         [](std::uint32_t v) { return sample_to_float(v); });
    case SampleFormat::u64:
      return convert_each<std::uint64_t>(bytes,
                                         [](std::uint64_t v) { return sample_to_float(v); });
    case SampleFormat::f32:
      return convert_each<float>(bytes, [](float v) { return sample_to_float(v); });
    case SampleFormat::f64:
      return convert_each<double>(bytes, [](double v) { return sample_to_float(v); });
    case SampleFormat::dsdu8:
    case SampleFormat::dsdu16:
    case SampleFormat::dsdu32: break;
  }
  // An unsupported format ends here with no samples, which looks the same as an empty input;
  // callers check is_supported first.
  return {};
}

void input_sample_callback(const InputSink& sink, SampleFormat format,
                           std::span<const std::byte> bytes) {
  // Exceptions from the allocation or the sink pass through to the caller, which must stop them
  // before they reach C code.
  sink(input::Samples{convert_to_float(format, bytes)});
}

}  // namespace quorvel::capture
