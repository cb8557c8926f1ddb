#pragma once
// The sample types an input stream can have and their conversion to 32-bit float. Integers map
// their range onto [-1, 1] (the most negative value gives exactly -1.0) by an exact power of
// two; floating-point samples pass unclipped (the 16-bit conversion limits them later).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "capture/audio_backend.hpp"

namespace quorvel::capture {

enum class SampleFormat : std::uint8_t {
  i8, i16, i24, i32, i64, u8, u16, u24, u32, u64, f32, f64, dsdu8, dsdu16, dsdu32,
};

// The layer's name of the format: "i8", ..., "dsdu32".
std::string_view format_name(SampleFormat format);
// Bytes per sample in memory; 24-bit samples sit in 32-bit containers.
std::size_t sample_bytes(SampleFormat format);
// The DSD formats carry no PCM and are refused.
bool is_supported(SampleFormat format);

// One sample of each type to float.
float sample_to_float(std::int8_t v);
float sample_to_float(std::int16_t v);
float i24_to_float(std::int32_t container);  // the 24-bit value in the low bits, sign from bit 23
float sample_to_float(std::int32_t v);
float sample_to_float(std::int64_t v);
float sample_to_float(std::uint8_t v);
float sample_to_float(std::uint16_t v);
float u24_to_float(std::uint32_t container);  // the value 0 to 16,777,215 in the low bits
float sample_to_float(std::uint32_t v);
float sample_to_float(std::uint64_t v);
float sample_to_float(float v);
float sample_to_float(double v);

// Converts the whole samples of a native-endian buffer of a supported format; a trailing partial
// sample is ignored. Requires: is_supported(format).
std::vector<float> convert_to_float(SampleFormat format, std::span<const std::byte> bytes);

// The data callback of a stream: converts one captured buffer and hands it to the sink as one
// Samples event (an empty buffer gives an empty event). Runs on the audio layer's thread.
void input_sample_callback(const InputSink& sink, SampleFormat format,
                           std::span<const std::byte> bytes);

}  // namespace quorvel::capture
