#pragma once
// Reads the sample frames of a PCM or float WAV file of any rate and channel count, buffer by
// buffer, as float: the input side of the pipeline driver. Integer samples map onto [-1, 1] as
// the microphone's do; float samples pass unclipped.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "capture/sample_format.hpp"

namespace quorvel::audio::tools {

class WavReader {
 public:
  // Fails with a readable English text when the file cannot be read or is not PCM or float.
  static tl::expected<WavReader, std::string> open(const std::filesystem::path& path);

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  std::uint64_t frames() const { return frames_; }
  std::string format_name() const;

  // Reads up to `frames` frames, interleaved, replacing `out`; an empty `out` at the end.
  tl::expected<void, std::string> read(std::size_t frames, std::vector<float>& out);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint16_t bytes_per_sample_ = 0;  // in the file: 3 for 24-bit
  capture::SampleFormat format_ = capture::SampleFormat::i16;
  std::uint64_t frames_ = 0;
  std::uint64_t frames_left_ = 0;
  std::vector<std::byte> raw_;
  std::vector<std::byte> widened_;
};

}  // namespace quorvel::audio::tools
