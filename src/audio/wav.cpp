/*
 * Writes 16-bit PCM recordings through a raw descriptor and mends the headers of unfinished ones.
 * write_wav_header puts a header for no data on the disk, append collects sample bytes in a buffer
 * that goes to the file when full or on flush, and finalize_wav_header puts the real sizes into
 * the header. When finalizing fails to write the buffer, it shares fit_header_to_file with
 * repair_wav_file, which takes the sizes from the file's length. Writes go to the descriptor's
 * current offset, so the header may be rewritten only after the last sample bytes.
 */
#include "audio/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvel::audio {
namespace {

// Reads errno, so call it straight after the failed system call, before another call can overwrite
// it.
std::error_code last_error() { return {errno, std::system_category()}; }

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
bool has_tag(const std::uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

// Writes all of `bytes`, repeating interrupted and partial writes. Returns how many bytes reached
// the file before a failure (all of them on success).
std::size_t write_all(int fd, std::span<const std::uint8_t> bytes, std::error_code& ec) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return done;
    }
    if (n == 0) {
      // A write of 0 bytes sets no errno, and trying again could loop forever, so it is reported
      // as an I/O error.
      ec = std::make_error_code(std::errc::io_error);
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  ec.clear();
  return done;
}

std::error_code sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code write_header_at_start(int fd, const WavHeaderBytes& header) {
  // Leaves the file offset just behind the header, where a later sample write would overwrite the
  // first samples. Both callers do this as their last write.
  if (::lseek(fd, 0, SEEK_SET) < 0) return last_error();
  std::error_code ec;
  write_all(fd, header, ec);
  if (ec) return ec;
  return sync_file(fd);
}

// Cuts the file to the header plus whole frames and, unless the header already declares exactly
// that, rewrites it. Needs no new space on the disk.
std::error_code fit_header_to_file(int fd, std::uint16_t channels, std::uint32_t sample_rate,
                                   std::optional<std::uint32_t> declared, WavRepair& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  const std::uint64_t after_header = size > kWavHeaderBytes ? size - kWavHeaderBytes : 0;
  // Must not be 0, as it divides below. read_wav_header refuses 0 channels, and a writer has
  // kRecordingChannels.
  const std::uint64_t frame = std::uint64_t{channels} * 2;
  // A mono file of 32045 bytes has 32001 after the header; the remainder of 1 is dropped and 32000
  // stay.
  const std::uint64_t length = after_header - after_header % frame;
  out = WavRepair{channels, sample_rate, length, false, false};
  // The second test matters for a file shorter than the header: ftruncate to 44 bytes would
  // lengthen it.
  if (kWavHeaderBytes + length != size && size > kWavHeaderBytes) {
    if (::ftruncate(fd, static_cast<off_t>(kWavHeaderBytes + length)) != 0) return last_error();
    out.truncated = true;
  }
  const auto capped = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, kWavMaxDataBytes));
  // Compared with the capped length, because a header cannot declare more: an oversized file that
  // already declares the cap is left alone. Without a declared size the header is always
  // rewritten.
  if (declared && *declared == capped) return {};
  if (auto ec = write_header_at_start(fd, build_wav_header(length, sample_rate, channels))) {
    return ec;
  }
  out.header_rewritten = true;
  return {};
}

}  // namespace

WavHeaderBytes build_wav_header(std::uint64_t data_bytes, std::uint32_t sample_rate,
                                std::uint16_t channels) {
  const auto d = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes, kWavMaxDataBytes));
  const auto block_align = static_cast<std::uint16_t>(channels * 2);
  WavHeaderBytes h{};
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size counts what follows this field: the other 36 header bytes and the data.
  put_u32(&h[4], d + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], channels);
  put_u32(&h[24], sample_rate);
  // Bytes per second: 2 × 16000 = 32000 for the default mono recording.
  put_u32(&h[28], static_cast<std::uint32_t>(block_align) * sample_rate);
  put_u16(&h[32], block_align);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], d);
  return h;
}

std::optional<WavHeaderInfo> read_wav_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kWavHeaderBytes) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (!has_tag(p, "RIFF") || !has_tag(p + 8, "WAVE") || !has_tag(p + 12, "fmt ") ||
      !has_tag(p + 36, "data")) {
    return std::nullopt;
  }
  WavHeaderInfo info{get_u32(p + 4), get_u16(p + 22), get_u32(p + 24), get_u32(p + 40)};
  if (get_u32(p + 16) != 16 || get_u16(p + 20) != 1 || info.channels == 0 ||
      info.sample_rate == 0 || get_u16(p + 34) != 16) {
    return std::nullopt;
  }
  return info;
}

// Takes ownership of `fd`, which close_file() later closes.
WavWriter::WavWriter(int fd, std::filesystem::path path)
    : fd_(fd), file_path_(std::move(path)) {
  buffer_.reserve(kWavBufferBytes);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this writer.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      file_path_(std::move(other.file_path_)),
      data_bytes_(other.data_bytes_),
      sample_rate_(other.sample_rate_),
      channels_(other.channels_) {}

// A file already open here is closed first, without writing out its buffer or finishing its
// header. The self-check keeps a writer from closing its own file.
WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    close_file();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    file_path_ = std::move(other.file_path_);
    data_bytes_ = other.data_bytes_;
    sample_rate_ = other.sample_rate_;
    channels_ = other.channels_;
  }
  return *this;
}

WavWriter::~WavWriter() { close_file(); }

// Setting -1 makes a second call do nothing, as when the destructor runs after
// finalize_wav_header.
void WavWriter::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code WavWriter::write_out_buffer() {
  std::error_code ec;
  const std::size_t written = write_all(fd_, buffer_, ec);
  // What reached the file leaves the buffer even on failure; the rest waits for the next try.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  return ec;
}

std::error_code WavWriter::append(std::span<const std::int16_t> samples) {
  std::size_t i = 0;
  while (i < samples.size()) {
    // A failed write can stop inside a sample and leave an odd number of bytes in the buffer. The
    // free room may then be 1 byte, too little for a sample, so the test is for less than 2 and
    // not for 0.
    if (kWavBufferBytes - buffer_.size() < 2) {
      if (auto ec = write_out_buffer()) return ec;  // on success the buffer is empty
    }
    const std::size_t room = (kWavBufferBytes - buffer_.size()) / 2;
    const std::size_t n = std::min(room, samples.size() - i);
    if constexpr (std::endian::native == std::endian::little) {
      // In memory the samples already have the file's byte order, so they are copied as they are.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data() + i);
      buffer_.insert(buffer_.end(), bytes, bytes + 2 * n);
    } else {
      const std::size_t at = buffer_.size();
      buffer_.resize(at + 2 * n);
      std::uint8_t* out = buffer_.data() + at;
      for (std::size_t k = 0; k < n; ++k) {
        // The shifts work on the unsigned bit pattern: -2 becomes 0xFFFE and is stored as FE FF.
        const auto v = static_cast<std::uint16_t>(samples[i + k]);
        out[2 * k] = static_cast<std::uint8_t>(v);
        out[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
      }
    }
    i += n;
  }
  data_bytes_ += 2 * std::uint64_t{samples.size()};
  return {};
}

std::error_code WavWriter::flush() {
  // The order matters: fsync covers only what write() has already handed to the system, not bytes
  // still in the buffer.
  if (auto ec = write_out_buffer()) return ec;
  return sync_file(fd_);
}

SysResult<WavWriter> write_wav_header(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(last_error());
  WavWriter wav(fd, path);
  std::error_code ec;
  write_all(fd, build_wav_header(0), ec);
  if (!ec) ec = sync_file(fd);
  if (ec) return tl::unexpected(ec);  // the writer closes the file; the file stays
  return wav;
}

std::error_code finalize_wav_header(WavWriter& wav) {
  std::error_code result;
  if (auto ec = wav.write_out_buffer()) {
    result = ec;
    // The bytes that did reach the file are sound; declare them rather than an empty recording.
    WavRepair ignored{};
    // The writer's own count includes bytes still in the buffer, so the sizes come from the file.
    // An error here is dropped because `result` already holds the first failure.
    fit_header_to_file(wav.fd_, wav.channels_, wav.sample_rate_, std::nullopt, ignored);
  } else {
    result = write_header_at_start(wav.fd_,
                                   build_wav_header(wav.data_bytes_, wav.sample_rate_, wav.channels_));
  }
  wav.close_file();
  return result;
}

SysResult<std::optional<WavRepair>> repair_wav_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error());
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  WavHeaderBytes header{};
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    // The file ended before 44 bytes, so it has no complete header and is left as it is.
    if (n == 0) return std::optional<WavRepair>{};
    got += static_cast<std::size_t>(n);
  }
  const auto info = read_wav_header(header);
  if (!info) return std::optional<WavRepair>{};

  WavRepair repair{};
  if (auto ec = fit_header_to_file(fd, info->channels, info->sample_rate, info->data_size, repair)) {
    return tl::unexpected(ec);
  }
  return std::optional<WavRepair>{repair};
}

}  // namespace quorvel::audio
