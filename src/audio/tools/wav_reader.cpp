/*
 * Walks a WAV file's chunks up to its sample data, then hands that data out as interleaved float
 * in pieces of the caller's size. open() needs the fmt chunk before the data chunk and returns
 * with the stream on the first sample byte. read() carries on from that position and counts down
 * the frames left, so nothing else may move the stream between calls. Raw bytes pass through a
 * reused member buffer, and 24-bit samples through a second one, before capture::convert_to_float
 * makes the output.
 */
#include "audio/tools/wav_reader.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorvel::audio::tools {
namespace {

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const unsigned char* p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
  // 24 would reach the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

tl::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  WavReader r;
  r.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!r.file_) return tl::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  std::FILE* f = r.file_.get();
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  if (std::fseek(f, 0, SEEK_END) != 0) return tl::unexpected(std::string("cannot seek"));
  const long file_size = std::ftell(f);
  std::rewind(f);

  unsigned char riff[12];
  if (std::fread(riff, 1, 12, f) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return tl::unexpected(std::string("not a RIFF WAVE file"));
  }
  std::uint16_t tag = 0, bits = 0;
  bool have_fmt = false;
  for (;;) {
    unsigned char head[8];
    if (std::fread(head, 1, 8, f) != 8) return tl::unexpected(std::string("no data chunk"));
    const std::uint32_t size = u32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      std::vector<unsigned char> body(size);
      // The fields read below end at byte 15, so a shorter chunk is refused before it is indexed.
      if (size < 16 || std::fread(body.data(), 1, size, f) != size) {
        return tl::unexpected(std::string("short fmt chunk"));
      }
      // RIFF pads an odd-sized chunk with one byte that its size does not count; left unread, it
      // would shift the next chunk head.
      if (size & 1) std::fseek(f, 1, SEEK_CUR);
      tag = u16(&body[0]);
      r.channels_ = u16(&body[2]);
      r.sample_rate_ = u32(&body[4]);
      bits = u16(&body[14]);
      if (tag == kFormatExtensible && size >= 40) tag = u16(&body[24]);  // the sub-format GUID
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return tl::unexpected(std::string("data before fmt"));
      const long here = std::ftell(f);
      std::uint64_t data = size;
      // Streams and cut-off files declare no or too much data: read what is there.
      if (data == 0 || data == 0xFFFFFFFF || here + static_cast<long>(data) > file_size) {
        // A 1044-byte file whose data starts at 44 and declares 0 gets 1000 bytes.
        data = static_cast<std::uint64_t>(file_size - here);
      }
      using capture::SampleFormat;
      if (tag == kFormatPcm && bits == 8) r.format_ = SampleFormat::u8;
      else if (tag == kFormatPcm && bits == 16) r.format_ = SampleFormat::i16;
      else if (tag == kFormatPcm && bits == 24) r.format_ = SampleFormat::i24;
      else if (tag == kFormatPcm && bits == 32) r.format_ = SampleFormat::i32;
      else if (tag == kFormatFloat && bits == 32) r.format_ = SampleFormat::f32;
      else if (tag == kFormatFloat && bits == 64) r.format_ = SampleFormat::f64;
      else return tl::unexpected(fmt::format("unsupported format {} with {} bits", tag, bits));
      // Must come before the division below, where 0 channels would make the divisor 0.
      if (r.channels_ == 0) return tl::unexpected(std::string("0 channels"));
      r.bytes_per_sample_ = static_cast<std::uint16_t>(bits / 8);
      // Rounds down to whole frames: 1003 bytes of 16-bit stereo give 250 frames, and the last 3
      // bytes are not read.
      r.frames_ = data / (std::uint64_t{r.channels_} * r.bytes_per_sample_);
      r.frames_left_ = r.frames_;
      return r;
    } else {
      if (std::fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
        return tl::unexpected(std::string("cannot skip a chunk"));
      }
    }
  }
}

std::string WavReader::format_name() const { return std::string(capture::format_name(format_)); }

tl::expected<void, std::string> WavReader::read(std::size_t frames, std::vector<float>& out) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, frames_left_));
  const std::size_t frame_bytes = std::size_t{channels_} * bytes_per_sample_;
  raw_.resize(n * frame_bytes);
  const std::size_t got = std::fread(raw_.data(), 1, raw_.size(), file_.get());
  if (got != raw_.size()) {
    if (std::ferror(file_.get())) return tl::unexpected(std::string("read error"));
    // The file ended early. Only whole frames are kept (10 bytes of 4-byte frames become 8), and
    // with no frames left the next call returns an empty `out`.
    raw_.resize(got - got % frame_bytes);
    frames_left_ = 0;
  } else {
    frames_left_ -= n;
  }
  if (bytes_per_sample_ == 3) {
    // Packed 24-bit samples into the 32-bit containers the conversion expects.
    const std::size_t samples = raw_.size() / 3;
    widened_.resize(samples * 4);
    for (std::size_t i = 0; i < samples; ++i) {
      // The file's three bytes keep their order and the fourth is zero: 01 02 03 becomes 01 02 03
      // 00.
      std::memcpy(&widened_[4 * i], &raw_[3 * i], 3);
      widened_[4 * i + 3] = std::byte{0};
    }
    out = capture::convert_to_float(format_, widened_);
  } else {
    out = capture::convert_to_float(format_, raw_);
  }
  return {};
}

}  // namespace quorvel::audio::tools
