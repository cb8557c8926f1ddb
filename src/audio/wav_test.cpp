/*
 * Checks the recording file from its 44 header bytes up to a disk that fills, by comparing what
 * the writer and the repair leave behind with bytes read back through a separate stream. Writer
 * tests follow one order: write_wav_header creates the file, append and flush feed it,
 * finalize_wav_header ends it. Their sound is computed from the sample index, so lost or shifted
 * samples show up without a stored reference. Repair tests start from files built in memory whose
 * declared and real sizes can disagree. The disk-full tests record in a forked child, which
 * answers by exit code while the parent inspects the file.
 */
#include "audio/wav.hpp"

#include "test_support/sync_log.hpp"
#include "test_support/temp_dir.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::audio {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using test_support::TempDir;

// Sees only what has reached the file, not what a writer still buffers. A file that cannot be
// opened reads as empty, so callers check the size or content.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each byte is widened before its shift, so a top byte of 0x80 or more does not overflow int.
// Bytes 24 7D 00 00 (hex) give 0x7D24 = 32036. Requires at + 3 < b.size().
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// A recognisable signal: sample i of a recording.
std::int16_t pattern(std::uint64_t i) { return static_cast<std::int16_t>(i * 7919 + 13); }

// `from` lets consecutive pushes continue one signal. The factor in pattern is odd, so samples
// fewer than 65,536 apart differ; sample 4 is 31689 and sample 5 wraps from 39608 to -25928.
std::vector<std::int16_t> pattern_samples(std::uint64_t from, std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = pattern(from + k);
  return v;
}

// True when the data after the header is the pattern from sample 0 on.
bool data_is_pattern(const Bytes& file) {
  // Stops before an odd last byte and accepts a file with no data, so callers must check the size
  // separately. Offset 44 is sample 0, offset 46 sample 1.
  for (std::size_t at = kWavHeaderBytes; at + 1 < file.size(); at += 2) {
    const auto v = static_cast<std::int16_t>(file[at] | (file[at + 1] << 8));
    if (v != pattern((at - kWavHeaderBytes) / 2)) return false;
  }
  return true;
}

// Spelled out by hand: 36 is the header without its first 8 bytes, 80 3E is 16000 Hz, 00 7D is
// 32000 bytes per second, then 2 bytes per frame and 16 bits per sample.
TEST(WavHeader, EmptyRecordingHeaderIsTheExactFortyFourBytes) {
  const Bytes expected = {'R', 'I', 'F', 'F', 36,  0,   0,   0,  'W', 'A', 'V', 'E', 'f', 'm', 't',
                          ' ', 16,  0,   0,   0,   1,   0,   1,  0,   0x80, 0x3E, 0, 0, 0x00, 0x7D,
                          0,   0,   2,   0,   16,  0,   'd', 'a', 't', 'a', 0,   0,   0,   0};
  const auto header = build_wav_header(0);
  EXPECT_EQ(Bytes(header.begin(), header.end()), expected);
}

TEST(WavHeader, SizesFollowTheDataAndAreCapped) {
  struct Case {
    std::uint64_t data_bytes;
    std::uint32_t riff;
    std::uint32_t data;
  };
  // 0xFFFFFFDB + 36 is exactly 0xFFFFFFFF; one byte more would wrap the RIFF size to 0. The low 32
  // bits of 2^40 are 0, so cutting the size to 32 bits instead of capping it would declare an
  // empty recording.
  const Case cases[] = {
      {0, 36, 0},
      {32000, 32036, 32000},
      {kWavMaxDataBytes, 0xFFFFFFFF, kWavMaxDataBytes},
      {std::uint64_t{kWavMaxDataBytes} + 1, 0xFFFFFFFF, kWavMaxDataBytes},
      {std::uint64_t{1} << 40, 0xFFFFFFFF, kWavMaxDataBytes},
  };
  for (const auto& c : cases) {
    const auto h = build_wav_header(c.data_bytes);
    const Bytes b(h.begin(), h.end());
    EXPECT_EQ(u32_at(b, 4), c.riff) << c.data_bytes;
    EXPECT_EQ(u32_at(b, 40), c.data) << c.data_bytes;
  }
}

TEST(WavHeader, ValidityTable) {
  const auto good = build_wav_header(1234);
  struct Case {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;  // written at offset
    bool valid;
  };
  // The six bytes at offset 28 cover the byte rate and block align; the RIFF size at offset 4 is
  // replaced by the case before. An empty list leaves the header as built.
  const Case cases[] = {
      {"valid", 0, {}, true},
      {"creation header", 4, {36, 0, 0, 0}, true},
      {"wrong riff size, byte rate and block align are not tested", 28, {1, 2, 3, 4, 9, 9}, true},
      {"fmt size 18", 16, {18}, false},
      {"8 bits", 34, {8}, false},
      {"float format", 20, {3}, false},
      {"0 channels", 22, {0, 0}, false},
      {"rate 0", 24, {0, 0, 0, 0}, false},
      {"no RIFF", 0, {'R', 'I', 'F', 'X'}, false},
      {"no WAVE", 8, {'W', 'A', 'V', 'X'}, false},
      {"no fmt", 12, {'f', 'm', 't', 'X'}, false},
      {"no data", 36, {'L', 'I', 'S', 'T'}, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one case's damage does not carry over into the next.
    auto h = good;
    std::copy(c.bytes.begin(), c.bytes.end(), h.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_EQ(is_valid_wav_header(h), c.valid) << c.name;
  }
  EXPECT_FALSE(is_valid_wav_header(std::span(good).first(43)));

  const auto stereo = build_wav_header(400, 48000, 2);
  const auto info = read_wav_header(stereo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->data_size, 400u);
  EXPECT_EQ(info->frame_bytes(), 4u);
}

TEST(WavWriter, FinishedFileHoldsHeaderAndEverySample) {
  // 0 samples, less than a buffer, more than two buffers in uneven pushes.
  for (const std::size_t total : {std::size_t{0}, std::size_t{16000}, std::size_t{40001}}) {
    TempDir dir;
    const auto path = dir.path() / "rec.wav";
    auto wav = write_wav_header(path);
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_EQ(read_bytes(path).size(), kWavHeaderBytes);
    std::size_t done = 0;
    // Pieces grow 1, 4, 13, 40 and so on, so they do not line up with the buffer. For 40001
    // samples the last piece is 25244 samples, 50488 bytes, more than the 32 KiB buffer takes in
    // one go.
    for (std::size_t piece = 1; done < total; piece = piece * 3 + 1) {
      const std::size_t n = std::min(piece, total - done);
      ASSERT_FALSE(wav->append(pattern_samples(done, n)));
      done += n;
    }
    EXPECT_EQ(wav->data_bytes(), 2 * total);
    ASSERT_FALSE(finalize_wav_header(*wav));
    EXPECT_FALSE(wav->is_open());

    const Bytes file = read_bytes(path);
    ASSERT_EQ(file.size(), kWavHeaderBytes + 2 * total);
    const auto h = build_wav_header(2 * total);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), file.begin())) << total;
    EXPECT_TRUE(data_is_pattern(file));
  }
}

// The sizes are literal rather than taken from build_wav_header, so a mistake shared by builder
// and writer still shows: 16000 × 2 + 44 = 32044, and the RIFF size leaves out the first 8 bytes,
// 32036.
TEST(WavWriter, SixteenThousandSamplesMakeA32044ByteFile) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  auto wav = write_wav_header(path);
  ASSERT_TRUE(wav);
  ASSERT_FALSE(wav->append(pattern_samples(0, 16000)));
  ASSERT_FALSE(finalize_wav_header(*wav));
  const Bytes file = read_bytes(path);
  EXPECT_EQ(file.size(), 32044u);
  EXPECT_EQ(u32_at(file, 4), 32036u);
  EXPECT_EQ(u32_at(file, 40), 32000u);
}

TEST(WavWriter, FlushPutsBufferedSamplesIntoTheFile) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  auto wav = write_wav_header(path);
  ASSERT_TRUE(wav);
  ASSERT_FALSE(wav->append(pattern_samples(0, 1000)));
  EXPECT_EQ(read_bytes(path).size(), kWavHeaderBytes);  // still in the buffer
  ASSERT_FALSE(wav->flush());
  EXPECT_EQ(read_bytes(path).size(), kWavHeaderBytes + 2000);
}

// Creating, flushing and finishing each put what they wrote on the disk before they return, so
// a power cut loses at most what came after the last flush.
TEST(WavWriter, CreateFlushAndFinishSyncWhatTheyWrote) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  // The log is compared as text, so symbolic links in the folder's path are resolved first. Only
  // the folder is canonicalised, because canonical needs an existing path and rec.wav is not there
  // yet.
  const std::string file = fs::canonical(dir.path()).string() + "/rec.wav";
  test_support::SyncLog sync;
  auto wav = write_wav_header(path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(sync.calls_on(file), (std::vector<std::string>{"write " + file, "fsync " + file}));
  ASSERT_FALSE(wav->append(pattern_samples(0, 1000)));
  EXPECT_EQ(sync.calls_on(file).size(), 2u);  // still in the buffer
  ASSERT_FALSE(wav->flush());
  // These 1000 bytes are still in the buffer when the recording is finished, so finishing has both
  // sound and header to write before its sync.
  ASSERT_FALSE(wav->append(pattern_samples(1000, 500)));
  ASSERT_FALSE(finalize_wav_header(*wav));
  // Created, flushed, finished (the rest of the sound and the header, then one sync).
  const std::vector<std::string> written_then_synced = {"write " + file, "fsync " + file};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), written_then_synced.begin(), written_then_synced.end());
  }
  EXPECT_EQ(sync.calls_on(file), expected);
}

TEST(WavWriter, AbandonedWriterLeavesCreationHeaderAndFlushedData) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  {
    // The inner block destroys the writer without finalize_wav_header. The file then holds 1000
    // data bytes under a header that declares 0, the state repair_wav_file is meant for.
    auto wav = write_wav_header(path);
    ASSERT_TRUE(wav);
    ASSERT_FALSE(wav->append(pattern_samples(0, 500)));
    ASSERT_FALSE(wav->flush());
    ASSERT_FALSE(wav->append(pattern_samples(500, 100)));  // lost with the buffer
  }
  const Bytes file = read_bytes(path);
  ASSERT_EQ(file.size(), kWavHeaderBytes + 1000);
  const auto info = read_wav_header(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->riff_size, 36u);
  EXPECT_EQ(info->data_size, 0u);
}

TEST(WavWriter, CreateRefusesAnExistingFileAndLeavesItUntouched) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  const Bytes before = {1, 2, 3, 4, 5};
  write_bytes(path, before);
  auto wav = write_wav_header(path);
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error(), std::errc::file_exists);
  EXPECT_EQ(read_bytes(path), before);

  auto missing = write_wav_header(dir.path() / "no-such-folder" / "rec.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(WavWriter, NewFileIsPrivateToTheUser) {
  TempDir dir;
  const auto path = dir.path() / "rec.wav";
  // With the mask at 0 the file shows the mode the writer asked for; a strict mask could hide
  // extra bits. The mask belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  const mode_t old_mask = ::umask(0);
  auto wav = write_wav_header(path);
  ::umask(old_mask);
  ASSERT_TRUE(wav);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// --- repair ---

Bytes wav_file(std::uint32_t declared_data, std::size_t data_bytes, std::uint16_t channels = 1) {
  // The declared size and the real number of data bytes are independent, which is how the repair
  // cases get headers that disagree with their files.
  const auto h = build_wav_header(declared_data, 16000, channels);
  Bytes b(h.begin(), h.end());
  for (std::size_t i = 0; i < data_bytes; ++i) b.push_back(static_cast<std::uint8_t>(i * 31));
  return b;
}

TEST(WavRepair, RepairTable) {
  struct Case {
    const char* name;
    Bytes file;
    bool valid;
    std::size_t size_after;
    std::uint32_t data_size_after;
    bool truncated;
    bool rewritten;
    double duration;
  };
  // Offset 20 is the format code, 3 for float where PCM has 1. The file is 44 + 56 = 100 bytes and
  // must come back unchanged.
  Bytes float_format = wav_file(0, 56);
  float_format[20] = 3;
  // Sizes are cut to whole frames: 32001 mono bytes lose 1 and give 16000 frames, 1.0 s; 16003
  // stereo bytes lose 3 and give 4000 frames of 4 bytes, 0.25 s.
  const Case cases[] = {
      {"crash with a half-written sample", wav_file(0, 32001), true, 32044, 32000, true, true, 1.0},
      {"finished file", wav_file(32000, 32000), true, 32044, 32000, false, false, 1.0},
      {"header only", wav_file(0, 0), true, 44, 0, false, false, 0.0},
      {"stereo with a partial frame", wav_file(0, 16003, 2), true, 16044, 16000, true, true, 0.25},
      {"declares more than it holds", wav_file(64000, 3200), true, 3244, 3200, false, true, 0.1},
      {"20 bytes", Bytes(20, 'x'), false, 20, 0, false, false, 0.0},
      {"float format", float_format, false, 100, 0, false, false, 0.0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "rec.wav";
    write_bytes(path, c.file);
    // Two layers: the outer result fails when a system call fails, the inner optional is empty
    // when the header is not valid. The invalid cases expect success outside and nothing inside.
    const auto r = repair_wav_file(path);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    const Bytes after = read_bytes(path);
    EXPECT_EQ(after.size(), c.size_after) << c.name;
    if (!c.valid) {
      EXPECT_FALSE(r->has_value()) << c.name;
      EXPECT_EQ(after, c.file) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    const WavRepair& rep = **r;
    EXPECT_EQ(rep.data_length, c.data_size_after) << c.name;
    EXPECT_EQ(rep.truncated, c.truncated) << c.name;
    EXPECT_EQ(rep.header_rewritten, c.rewritten) << c.name;
    EXPECT_DOUBLE_EQ(rep.duration_sec(), c.duration) << c.name;
    EXPECT_EQ(u32_at(after, 40), c.data_size_after) << c.name;
    EXPECT_EQ(u32_at(after, 4), c.rewritten ? c.data_size_after + 36 : u32_at(c.file, 4)) << c.name;
    // Compares over the length of the repaired file, so the partial frame cut from the original is
    // not looked at.
    EXPECT_TRUE(std::equal(after.begin() + 44, after.end(), c.file.begin() + 44)) << c.name;
  }
}

TEST(WavRepair, MissingFileIsAnErrorAndIsNotCreated) {
  TempDir dir;
  const auto r = repair_wav_file(dir.path() / "rec.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir.path() / "rec.wav"));
}

// --- a disk that fills up ---

enum class FillBy { tmpfs, file_size_limit };

// A folder on a file system that holds little. As root a small tmpfs is mounted on it; where
// mounting is refused the child process gets a file-size limit instead (RLIMIT_FSIZE), which
// fails writes the same way a full disk does.
class SmallDisk {
 public:
  static constexpr std::size_t kTmpfsBytes = 64 * 1024;
  static constexpr rlim_t kLimitBytes = 50001;  // odd: the last write stops inside a sample

  explicit SmallDisk(FillBy how) {
    if (how == FillBy::tmpfs) {
      const std::string options = "size=" + std::to_string(kTmpfsBytes) + ",mode=0700";
      mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
      if (!mounted_) std::cerr << "tmpfs not allowed here; using a file-size limit\n";
    }
  }
  // Unmounting happens in the body, before the member dir_ is destroyed. MNT_DETACH takes the
  // mount out of the tree even while something still uses it.
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const fs::path& path() const { return dir_.path(); }
  // True both when the limit was asked for and when the mount was refused, so one of the two
  // always bounds the file.
  bool limit_in_child() const { return !mounted_; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Exit codes of the recording child.
constexpr int kChildFilledAndFinalizeFailed = 0;
// The exit code is all the child reports, so each outcome has its own value. Values must stay
// below 256, since waitpid passes on only the low 8 bits.
constexpr int kChildNeverFilled = 10;
constexpr int kChildFinalizeSucceeded = 11;
constexpr int kChildCountMoved = 12;
constexpr int kChildCreateFailed = 13;

// Records the pattern in 0.1 s pushes with a flush every second, as a session does, until a
// write fails; then finishes the file.
int record_until_full(const fs::path& path, bool set_limit) {
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; once ignored, the
  // write returns an error instead. The hard limit is lowered too, so this must run in the child.
  if (set_limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{SmallDisk::kLimitBytes, SmallDisk::kLimitBytes};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return kChildCreateFailed;
  }
  auto wav = write_wav_header(path);
  if (!wav) return kChildCreateFailed;
  std::uint64_t written = 0;
  bool failed = false;
  // 1000 pushes of 3200 bytes are 3.2 MB, far beyond either small disk, so reaching the end means
  // no write failed.
  for (int push = 0; push < 1000 && !failed; ++push) {
    const auto before = wav->data_bytes();
    if (wav->append(pattern_samples(written, 1600))) {
      if (wav->data_bytes() != before) return kChildCountMoved;
      failed = true;
      break;
    }
    written += 1600;
    // Ten pushes make 32000 bytes, just under the 32 KiB buffer, so a failure can surface here as
    // well as in append.
    if (push % 10 == 9 && wav->flush()) failed = true;
  }
  if (!failed) return kChildNeverFilled;
  // The sound left in the buffer still does not fit, so finalize_wav_header has to report an error
  // even though it corrects the header.
  return finalize_wav_header(*wav) ? kChildFilledAndFinalizeFailed : kChildFinalizeSucceeded;
}

class WavDiskFull : public ::testing::TestWithParam<FillBy> {};

TEST_P(WavDiskFull, FinishedFileDeclaresTheSoundReallyOnDisk) {
  SmallDisk disk(GetParam());
  const auto path = disk.path() / "rec.wav";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and exit handlers, so the child neither unmounts the parent's disk nor
  // runs the rest of the test program.
  if (child == 0) ::_exit(record_until_full(path, disk.limit_in_child()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kChildFilledAndFinalizeFailed);

  const Bytes file = read_bytes(path);
  // The first flush brings the file to 32044 bytes, below this bound, so part of a later write
  // must have arrived too.
  ASSERT_GT(file.size(), 32 * 1024u);
  EXPECT_EQ((file.size() - kWavHeaderBytes) % 2, 0u) << "half a sample left at the end";
  const auto info = read_wav_header(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->data_size, file.size() - kWavHeaderBytes);
  EXPECT_EQ(info->riff_size, info->data_size + 36);
  EXPECT_TRUE(data_is_pattern(file));
  if (disk.limit_in_child()) {
    // The limit leaves 50001 - 44 = 49957 data bytes; cutting the half sample gives 49956, a file
    // of 50000 bytes. On tmpfs the exact size is not checked.
    EXPECT_EQ(file.size(), SmallDisk::kLimitBytes - 1);
  }
}

// The last argument names the cases; GoogleTest accepts only letters, digits and underscores
// there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Fill, WavDiskFull,
                         ::testing::Values(FillBy::tmpfs, FillBy::file_size_limit),
                         [](const auto& info) {
                           return info.param == FillBy::tmpfs ? std::string("Tmpfs")
                                                              : std::string("FileSizeLimit");
                         });

}  // namespace
}  // namespace quorvel::audio
