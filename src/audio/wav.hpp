#pragma once
// The recording file: 16-bit PCM WAV with the plain 44-byte header and nothing after the data.
//
// A file is created with a header that declares no data, so a recording cut off by a crash still
// has a valid header; the sizes are written at the end (finalize_wav_header) or, for a file left
// unfinished, by repair_wav_file at the next start. Every number in the header is little-endian.
//
// Errors are the system's own codes; callers put them into the AppError of their situation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace quorvel::audio {

inline constexpr std::size_t kWavHeaderBytes = 44;
// The largest data size whose RIFF size (data + 36) still fits in 32 bits.
inline constexpr std::uint32_t kWavMaxDataBytes = 0xFFFFFFDB;
inline constexpr std::size_t kWavBufferBytes = 32 * 1024;
inline constexpr std::uint32_t kRecordingRate = 16000;
inline constexpr std::uint16_t kRecordingChannels = 1;

template <class T>
using SysResult = tl::expected<T, std::error_code>;

using WavHeaderBytes = std::array<std::uint8_t, kWavHeaderBytes>;

// The header of 16-bit PCM declaring `data_bytes` of data, capped at kWavMaxDataBytes (the RIFF
// size is then 0xFFFFFFFF).
WavHeaderBytes build_wav_header(std::uint64_t data_bytes, std::uint32_t sample_rate = kRecordingRate,
                                std::uint16_t channels = kRecordingChannels);

// What a valid header says.
struct WavHeaderInfo {
  std::uint32_t riff_size;
  std::uint16_t channels;
  std::uint32_t sample_rate;
  std::uint32_t data_size;

  // Bytes of one sample frame: channels × 2.
  std::uint32_t frame_bytes() const { return std::uint32_t{channels} * 2; }
};

// The header at the start of `bytes` if it is valid: "RIFF", "WAVE", "fmt ", "data" in place,
// fmt size 16, format 1, channels and rate not 0, 16 bits per sample. The RIFF size, byte rate,
// block align and data size are not checked. Fewer than 44 bytes are never valid.
std::optional<WavHeaderInfo> read_wav_header(std::span<const std::uint8_t> bytes);
inline bool is_valid_wav_header(std::span<const std::uint8_t> bytes) {
  return read_wav_header(bytes).has_value();
}

// The open recording file of one capture session, 16 kHz mono. Not thread-safe: the capture
// thread owns it. Samples go through a 32 KiB buffer; flush() pushes them to the disk.
// Destroying an unfinished writer closes the file and leaves the creation header in place, as a
// crash would (repair_wav_file mends it).
class WavWriter {
 public:
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Appends the samples as little-endian bytes, writing the buffer out whenever it is full.
  // data_bytes() grows only when every sample was taken; after a failure the bytes already taken
  // stay in the buffer and are not counted. Requires: is_open().
  std::error_code append(std::span<const std::int16_t> samples);
  // Writes the buffer out, then asks the system to put the data on the disk (fsync).
  // Requires: is_open().
  std::error_code flush();

  const std::filesystem::path& file_path() const { return file_path_; }
  // Sample bytes handed to the writer so far; the header is not counted.
  std::uint64_t data_bytes() const { return data_bytes_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  friend SysResult<WavWriter> write_wav_header(const std::filesystem::path& path);
  friend std::error_code finalize_wav_header(WavWriter& wav);

  WavWriter(int fd, std::filesystem::path path);
  std::error_code write_out_buffer();
  void close_file();

  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;  // bytes not yet written to the file
  std::filesystem::path file_path_;
  std::uint64_t data_bytes_ = 0;
  std::uint32_t sample_rate_ = kRecordingRate;
  std::uint16_t channels_ = kRecordingChannels;
};

// Creates the file (create-new, mode 0600: it holds patient audio), writes the header of an empty
// recording and puts it on the disk. Fails when the file exists, leaving it untouched; a failure
// after creating it leaves the file with at most the header.
SysResult<WavWriter> write_wav_header(const std::filesystem::path& path);

// Ends the recording: writes the buffer out, rewrites the header with the real sizes, fsyncs and
// closes the file, which is closed whatever fails. Returns the first failure.
// When the buffer cannot be written out (a full disk), the header still gets the sizes of the
// whole frames really in the file, as repair_wav_file would set them, so the file never declares
// less sound than it holds. Requires: wav.is_open(); afterwards it is not.
std::error_code finalize_wav_header(WavWriter& wav);

// What repair_wav_file found and did.
struct WavRepair {
  std::uint16_t channels;
  std::uint32_t sample_rate;
  std::uint64_t data_length;  // bytes of whole frames after the header
  bool truncated;             // a half-written last frame was cut off
  bool header_rewritten;      // the declared data size differed and the header was rewritten

  std::uint64_t frames() const { return data_length / (std::uint64_t{channels} * 2); }
  double duration_sec() const {
    return static_cast<double>(frames()) / static_cast<double>(sample_rate);
  }
};

// Start-up repair of a recording that may have been cut off. Opens the existing file for reading
// and writing (never creates it) and reads its header.
// - No valid header (also: shorter than 44 bytes): returns nullopt; the file is not changed.
// - Otherwise the data is what follows the header, cut to whole frames: a trailing partial frame
//   is cut off the file, and when the header's data size differs it is rewritten (channels and
//   rate kept, RIFF size and data size from the data length, capped) and fsynced.
// Never deletes: a caller that drops empty or invalid files does so itself.
// Errors: the failing system call's code; what was changed before it stays changed.
SysResult<std::optional<WavRepair>> repair_wav_file(const std::filesystem::path& path);

}  // namespace quorvel::audio
