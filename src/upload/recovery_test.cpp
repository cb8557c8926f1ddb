/*
 * Each test here lays out recordings, and in some cases a saved uploads.json, in a temporary data
 * folder, then runs the start-up path: load the queue from disk, then tidy it. It then compares up
 * to four results: the files left in the folder, the queue in memory, the queue on disk and the
 * captured log. Because the queue is loaded afresh, a test that needs queued items must save them
 * before it starts. File sizes are chosen so that a wrong cut, a wrong frame size or a wrong
 * source file gives a different number.
 */
#include "upload/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "net/testing/test_pki.hpp"
#include "upload/server_address.hpp"
#include "upload/test_support.hpp"

namespace quorvel::upload {
namespace {

using net::testing::TempDir;
using test::LogCapture;
using test::read_file;
using test::write_file;

// Lower case with hyphens is the canonical form that file names use. The client ids sort by name
// as kC1, kC2, kC3, which the ordering test relies on.
constexpr const char* kEnc = "e1b2c3d4-0000-4000-8000-00000000000e";
constexpr const char* kC1 = "c1000000-0000-4000-8000-000000000001";
constexpr const char* kC2 = "c2000000-0000-4000-8000-000000000002";
constexpr const char* kC3 = "c3000000-0000-4000-8000-000000000003";

// Reads a little-endian number from a WAV header, where offset 4 holds the RIFF size, 24 the
// sample rate and 40 the data size. The bytes 24 7D 00 00 (hex) give 0x7D24 = 32,036. Each char
// passes through uint8_t because a negative one would spread its sign over the higher bytes.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint8_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

// A recording as a crash leaves it: the creation header (no data declared) and `data` bytes.
std::string cut_recording(std::size_t data, std::uint32_t rate = 16000,
                          std::uint16_t channels = 1) {
  auto header = audio::build_wav_header(0, rate, channels);
  std::string bytes(header.begin(), header.end());
  // The value changes from byte to byte, so sound that was shifted or overwritten would not
  // compare equal.
  for (std::size_t i = 0; i < data; ++i) bytes.push_back(static_cast<char>(i * 7));
  return bytes;
}

// The header declares exactly the bytes that follow, so there is nothing to repair. With the
// default format one second takes 32,000 bytes: 16,000 mono samples of 2 bytes.
std::string finished_recording(std::size_t data) {
  auto header = audio::build_wav_header(data);
  std::string bytes(header.begin(), header.end());
  bytes.append(data, '\x01');
  return bytes;
}

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() { std::filesystem::create_directory(dir_.path() / "recordings"); }
  std::filesystem::path rec(const std::string& name) const {
    return dir_.path() / "recordings" / name;
  }
  // Uses the production path function, so a test looks where the program itself would look for the
  // recording.
  std::filesystem::path canonical(const char* client) const {
    return recording_path(dir_.path(), kEnc, client);
  }
  // Returns the queue as it stands in memory, which can differ from uploads.json when tidying
  // fails. Set hooks_ before calling this.
  UploadQueue start() {
    UploadQueue queue = UploadQueue::load(dir_.path() / "uploads.json");
    tidy_queue(queue, dir_.path(), hooks_);
    return queue;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : log_.lines()) out.push_back(l.message);
    return out;
  }
  TempDir dir_;
  // Installed as the log sink for the whole test, so lines logged before start() or by an earlier
  // start() count too unless cleared.
  LogCapture log_;
  RecoveryHooks hooks_;
};

TEST_F(RecoveryTest, RepairsAndAdoptsACutOffRecording) {
  // A mono frame is 2 bytes, so the odd last byte goes and 32,000 remain. The file is then 44 +
  // 32,000 = 32,044 bytes, its RIFF size is 32,044 - 8 = 32,036, and it lasts 32,000 / 32,000 = 1
  // second.
  write_file(canonical(kC1), cut_recording(32'001));
  UploadQueue queue = start();
  std::string bytes = read_file(canonical(kC1));
  EXPECT_EQ(bytes.size(), 32'044u);
  EXPECT_EQ(u32_at(bytes, 4), 32'036u);
  EXPECT_EQ(u32_at(bytes, 40), 32'000u);
  ASSERT_EQ(queue.items().size(), 1u);
  const UploadItem& item = queue.items()[0];
  EXPECT_EQ(item.client_id, kC1);
  EXPECT_EQ(item.encounter_id, kEnc);
  EXPECT_EQ(item.duration_sec, 1.0);
  EXPECT_EQ(item.attempts, 0u);
  EXPECT_FALSE(item.last_error);
  // No creation time is injected here, so just the shape is checked: "YYYY-MM-DDTHH:MM:SSZ" has 20
  // characters.
  EXPECT_EQ(item.created_at.size(), 20u);
  EXPECT_EQ(item.created_at.back(), 'Z');
  EXPECT_EQ(UploadQueue::load(dir_.path() / "uploads.json").items(), queue.items());
  // The whole log is compared, so the repair itself must not add a line of its own.
  EXPECT_EQ(messages(), std::vector<std::string>{"끝맺지 못한 녹음 1개를 대기 목록에 넣었습니다"});
  EXPECT_EQ(log_.lines()[0].level, log::Level::warn);

  // An independent WAV reader agrees with the repaired header.
  std::string cmd = "soxi -D '" + canonical(kC1).string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char out[64] = {};
  ASSERT_NE(fgets(out, sizeof out, p), nullptr);
  pclose(p);
  EXPECT_EQ(std::string(out), "1.000000\n");
}

TEST_F(RecoveryTest, DeletesEmptyAndStubFilesAndLeavesForeignOnes) {
  write_file(canonical(kC1), finished_recording(0));  // valid header, no sound
  write_file(canonical(kC2), std::string(20, 'x'));   // too short for a header
  // 44 + 56 = 100 bytes, long enough that its length is no ground for deletion. The format alone
  // makes it foreign, and it must stay byte for byte.
  std::string float_header = finished_recording(56);
  float_header[20] = 3;  // audio format 3
  write_file(canonical(kC3), float_header);
  write_file(rec("rec_x_y.wav"), cut_recording(100));
  write_file(rec(std::string("rec_") + kEnc + ".wav"), cut_recording(100));
  write_file(rec(std::string("rec_") + kEnc + "_" + kC1 + ".WAV"), cut_recording(100));
  // The byte 0xFF cannot occur in UTF-8, so the name check has to cope with names that are not
  // valid text.
  write_file(rec(std::string("rec_") + kEnc + "_" + kC1 + "\xff.wav"), cut_recording(100));

  UploadQueue queue = start();
  EXPECT_TRUE(queue.items().empty());
  EXPECT_FALSE(std::filesystem::exists(canonical(kC1)));
  EXPECT_FALSE(std::filesystem::exists(canonical(kC2)));
  EXPECT_EQ(read_file(canonical(kC3)), float_header);
  EXPECT_EQ(read_file(rec("rec_x_y.wav")), cut_recording(100));
  EXPECT_EQ(read_file(rec(std::string("rec_") + kEnc + ".wav")), cut_recording(100));
  EXPECT_EQ(read_file(rec(std::string("rec_") + kEnc + "_" + kC1 + ".WAV")), cut_recording(100));
  EXPECT_TRUE(messages().empty());
  // Deleting recording files is no change to the queue, so no uploads.json is created.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "uploads.json"));
}

// A file without a valid header goes only while it is too short to have ever held one.
TEST_F(RecoveryTest, DeletesAnInvalidFileUpToFortyThreeBytes) {
  // A WAV header takes 44 bytes, so the sizes sit just below, at and just above that limit. The
  // filler never forms a header, which leaves size as the sole difference. The files that are kept
  // must still not be queued.
  const struct {
    const char* client;
    std::size_t size;
    bool kept;
  } cases[] = {{kC1, 43, false}, {kC2, 44, true}, {kC3, 45, true}};
  for (const auto& c : cases) write_file(canonical(c.client), std::string(c.size, 'x'));
  UploadQueue queue = start();
  EXPECT_TRUE(queue.items().empty());
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(canonical(c.client)), c.kept) << c.size;
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(RecoveryTest, CutsAStereoFileToWholeFrames) {
  // The data is 96,003 bytes and a stereo frame is 4, so 3 bytes go. Cutting to 2-byte samples
  // would leave 96,002 and fail the size check.
  write_file(canonical(kC1), cut_recording(48'000 * 4 / 2 + 3, 48'000, 2));  // 0.5 s + 3 bytes
  UploadQueue queue = start();
  std::string bytes = read_file(canonical(kC1));
  EXPECT_EQ(bytes.size(), 44u + 96'000u);
  // The rewritten header must keep the file's own rate and channel count, not fall back to 16,000
  // Hz mono. The duration depends on both: 96,000 / (48,000 * 4) = 0.5.
  EXPECT_EQ(u32_at(bytes, 24), 48'000u);
  EXPECT_EQ(bytes[22], 2);
  EXPECT_EQ(u32_at(bytes, 40), 96'000u);
  ASSERT_EQ(queue.items().size(), 1u);
  EXPECT_DOUBLE_EQ(queue.items()[0].duration_sec, 0.5);
}

TEST_F(RecoveryTest, RenamesANonCanonicalNameSoTheUploadFindsIt) {
  std::string upper_enc = "{E1B2C3D4-0000-4000-8000-00000000000E}";
  std::string urn_client = "URN:UUID:C1000000-0000-4000-8000-000000000001";
  write_file(rec("rec_" + upper_enc + "_" + urn_client + ".wav"), cut_recording(3200));
  UploadQueue queue = start();
  ASSERT_EQ(queue.items().size(), 1u);
  EXPECT_EQ(queue.items()[0].encounter_id, kEnc);
  EXPECT_EQ(queue.items()[0].client_id, kC1);
  EXPECT_TRUE(std::filesystem::is_regular_file(canonical(kC1)));
  EXPECT_FALSE(std::filesystem::exists(rec("rec_" + upper_enc + "_" + urn_client + ".wav")));

  // The first start logged the adoption, so without this the last check would see that line.
  log_.clear();
  UploadQueue again = start();  // nothing to do the second time
  EXPECT_EQ(again.items(), queue.items());
  EXPECT_TRUE(messages().empty());
}

// Two names of one recording: the file under the canonical name is the recording, and the other
// never replaces it.
TEST_F(RecoveryTest, ANonCanonicalNameNeverReplacesTheCanonicalFile) {
  const std::string other =
      rec("rec_" + std::string(kEnc) + "_C1000000-0000-4000-8000-000000000001.wav");
  // The two files differ in length, 1.0 s against 0.1 s, so the queued duration shows which one
  // was taken.
  const std::string recording = finished_recording(16'000 * 2);
  write_file(canonical(kC1), recording);
  write_file(other, cut_recording(3200));
  UploadQueue queue = start();
  // EXPECT_TRUE keeps a failure from printing 32 KB of binary data.
  EXPECT_TRUE(read_file(canonical(kC1)) == recording);
  EXPECT_TRUE(std::filesystem::exists(other));
  ASSERT_EQ(queue.items().size(), 1u);
  EXPECT_EQ(queue.items()[0].client_id, kC1);
  EXPECT_DOUBLE_EQ(queue.items()[0].duration_sec, 1.0);
}

TEST_F(RecoveryTest, TidiesQueuedItemsAndWritesNothingWhenNothingChanged) {
  UploadQueue queue(dir_.path() / "uploads.json");
  queue.insert_or_replace({kC1, kEnc, 10.0, "2025-01-01T00:00:00Z", 2, "x"});  // file holds 9.5 s
  queue.insert_or_replace({kC2, kEnc, 1.0, "2025-01-01T00:00:01Z", 0, std::nullopt});  // gone
  queue.insert_or_replace({kC3, kEnc, 0.25, "2025-01-01T00:00:02Z", 0, std::nullopt});
  // start() loads its own queue from disk, so items that were merely inserted here would not reach
  // it.
  ASSERT_TRUE(queue.save());
  // 304,000 bytes / 32,000 = 9.5 s. The queued 10.0 must give way to the file's length while the
  // attempts stay.
  write_file(canonical(kC1), finished_recording(16'000 * 2 * 19 / 2));
  write_file(canonical(kC3), finished_recording(8'000));

  UploadQueue tidied = start();
  ASSERT_EQ(tidied.items().size(), 2u);
  EXPECT_EQ(tidied.items()[0].duration_sec, 9.5);
  EXPECT_EQ(tidied.items()[0].attempts, 2u);
  EXPECT_EQ(tidied.items()[1].client_id, kC3);
  EXPECT_EQ(messages(),
            std::vector<std::string>{std::string("녹음 파일이 없어 대기 목록에서 뺍니다: ") + kC2});
  EXPECT_EQ(UploadQueue::load(dir_.path() / "uploads.json").items(), tidied.items());

  // save() writes a new file and renames it over the old one, so even a save of identical content
  // would change the inode number.
  struct stat before {};
  ::stat((dir_.path() / "uploads.json").c_str(), &before);
  log_.clear();
  start();
  struct stat after {};
  ::stat((dir_.path() / "uploads.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_TRUE(messages().empty());
}

TEST_F(RecoveryTest, AppendsNewRecordingsOldestFirstAfterQueuedOnes) {
  UploadQueue queue(dir_.path() / "uploads.json");
  queue.insert_or_replace({kC3, kEnc, 0.25, "2025-01-01T00:00:02Z", 0, std::nullopt});
  ASSERT_TRUE(queue.save());
  write_file(canonical(kC3), finished_recording(8'000));
  write_file(canonical(kC1), cut_recording(320));
  write_file(canonical(kC2), cut_recording(320));
  // kC2 is given the earlier time although kC1 sorts first by name, so ordering by file name would
  // fail.
  hooks_.creation_time = [](const std::filesystem::path& p) {
    using namespace std::chrono;
    // kC2 was made first.
    auto t = sys_days(year(2025) / 3 / 14) + hours(9) + minutes(15) + seconds(30);
    return std::optional<system_clock::time_point>(
        p.filename().string().find(kC2) != std::string::npos ? t : t + seconds(5));
  };
  UploadQueue tidied = start();
  ASSERT_EQ(tidied.items().size(), 3u);
  EXPECT_EQ(tidied.items()[0].client_id, kC3);
  EXPECT_EQ(tidied.items()[1].client_id, kC2);
  EXPECT_EQ(tidied.items()[1].created_at, "2025-03-14T09:15:30Z");
  EXPECT_EQ(tidied.items()[2].client_id, kC1);
  EXPECT_EQ(tidied.items()[2].created_at, "2025-03-14T09:15:35Z");
  EXPECT_EQ(messages(), std::vector<std::string>{"끝맺지 못한 녹음 2개를 대기 목록에 넣었습니다"});
}

TEST_F(RecoveryTest, AnUnlistableFolderLogsAndSavesNothing) {
  UploadQueue queue(dir_.path() / "uploads.json");
  queue.insert_or_replace({kC1, kEnc, 1.0, "2025-01-01T00:00:00Z", 0, std::nullopt});
  ASSERT_TRUE(queue.save());
  // remove() deletes a directory only when it is empty, as it is here. A plain file then takes its
  // name, so listing it fails.
  std::filesystem::remove(dir_.path() / "recordings");
  write_file(dir_.path() / "recordings", "not a folder");

  UploadQueue tidied = start();
  EXPECT_TRUE(tidied.items().empty());  // dropped in memory
  EXPECT_EQ(UploadQueue::load(dir_.path() / "uploads.json").items().size(), 1u);  // not saved
  auto m = messages();
  ASSERT_EQ(m.size(), 2u);
  // The drop is logged before the listing fails, so the error is the second line. Just its
  // beginning is compared, as the rest depends on the error.
  EXPECT_EQ(m[1].rfind("대기 목록을 정리하지 못했습니다: ", 0), 0u) << m[1];
  EXPECT_EQ(log_.lines()[1].level, log::Level::error);
}

// Only regular files are recordings: a FIFO must not block start-up, and a symbolic link must not
// lead the repair, the upload and the deletion to a file outside the folder.
TEST_F(RecoveryTest, PassesOverFifosAndSymbolicLinks) {
  auto outside = dir_.path() / "outside.wav";
  // The odd byte makes this file need repair, so a repair that followed the link would visibly
  // change it.
  write_file(outside, cut_recording(32'001));
  auto fifo = canonical(kC1);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(outside, canonical(kC2));
  write_file(canonical(kC3), cut_recording(3'201));
  UploadQueue queued(dir_.path() / "uploads.json");  // a queued item whose file became a link
  queued.insert_or_replace({kC2, kEnc, 1.0, "2025-01-01T00:00:00Z", 0, std::nullopt});
  ASSERT_TRUE(queued.save());

  // Opening a FIFO for reading can block until a writer appears, so start-up runs on its own
  // thread with a time limit.
  auto started = std::async(std::launch::async, [this] { return start(); });
  if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Unblock a read that waits on the FIFO, so that the failure is reported, not a hang.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    std::string junk(44, 'x');
    // A non-blocking open for writing fails when nobody has the FIFO open for reading, so w may be
    // negative.
    if (w >= 0) {
      (void)!::write(w, junk.data(), junk.size());
      ::close(w);
    }
    // The thread uses the fixture, so it must end before FAIL() returns from the test.
    started.wait();
    FAIL() << "start-up blocked on a FIFO";
  }
  UploadQueue queue = started.get();
  ASSERT_EQ(queue.items().size(), 1u);
  EXPECT_EQ(queue.items()[0].client_id, kC3);
  EXPECT_EQ(read_file(outside), cut_recording(32'001));
  EXPECT_TRUE(std::filesystem::is_symlink(canonical(kC2)));
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The log also holds the adoption of kC3, so single lines are counted instead of comparing the
  // whole list. kC2 is both queued and in the folder, yet it must be reported as skipped just
  // once.
  auto m = messages();
  for (const char* client : {kC1, kC2}) {
    std::string skipped =
        "녹음 파일이 아니어서 건너뜁니다: " + recording_path(dir_.path(), kEnc, client).string();
    EXPECT_EQ(std::count(m.begin(), m.end(), skipped), 1) << skipped;
  }
  // For a queued item, a link in place of its recording counts as a missing file.
  EXPECT_EQ(std::count(m.begin(), m.end(),
                       std::string("녹음 파일이 없어 대기 목록에서 뺍니다: ") + kC2), 1);
}

}  // namespace
}  // namespace quorvel::upload
