/*
 * Puts the upload queue through real files: it saves, loads and parses in a temporary folder and
 * compares bytes, log lines and what is left in the folder. The tests of the reader hand texts
 * straight to `parse_queue_file`, while those of `load` first plant a file, link, FIFO or folder
 * at the queue's path and then look at where it ended up. Saving is checked from three sides: the
 * exact text, the order of the system calls, and a child process killed in the middle of its
 * saves. Each test has its own folder and log capture, so the order of the tests does not matter.
 */
#include "upload/upload_queue.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "net/testing/test_pki.hpp"
#include "test_support/fifo_bound.hpp"
#include "test_support/sync_log.hpp"
#include "upload/test_support.hpp"

namespace quorvel::upload {
namespace {

using net::testing::TempDir;
using test::LogCapture;
using test_support::call_unless_blocked;
using test_support::FifoEnd;
using test::read_file;
using test::write_file;

// Already canonical (lower case, no braces), so loading leaves them byte for byte the same and
// loaded items can be compared with the saved ones.
constexpr const char* kA = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kB = "b0000000-0000-4000-8000-000000000002";
constexpr const char* kC = "c0000000-0000-4000-8000-000000000003";

// Zero padding to twelve digits keeps the result UUID text, which `load` demands: 7 gives
// "c1000000-0000-4000-8000-000000000007". The largest 32-bit number has ten digits and still fits.
std::string numbered_id(std::uint32_t n) { return fmt::format("c1000000-0000-4000-8000-{:012}", n); }

// An item that passes the id check of `load` as long as `id` is UUID text; attempts are 0 and
// there is no last error.
UploadItem item(std::string id, double duration = 1.5) {
  return UploadItem{std::move(id), "e0000000-0000-4000-8000-000000000000", duration,
                    "2025-03-14T09:15:30Z", 0, std::nullopt};
}

// gtest builds a new fixture object for each test, so a file or log line left by one test is not
// seen by the next.
class UploadQueueTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "uploads.json"; }
  TempDir dir_;
  LogCapture log_;
};

TEST_F(UploadQueueTest, WritesTheExactLayout) {
  UploadQueue queue(file());
  ASSERT_TRUE(queue.save());
  EXPECT_EQ(read_file(file()), "{\n  \"version\": 1,\n  \"items\": []\n}");

  // The two durations pin the number format: a whole value keeps its ".0", and 0.1 is written in
  // its short form, not with the digits of its binary approximation.
  UploadItem a = item(kA, 3.0);
  UploadItem b = item(kB, 0.1);
  // The largest 32-bit value; a writer that went through a signed 32-bit type would print -1 here.
  b.attempts = 4294967295u;
  b.last_error = "q\"b\\s\x01 한글";
  queue.insert_or_replace(a);
  queue.insert_or_replace(b);
  ASSERT_TRUE(queue.save());
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"client_id\": \"a0000000-0000-4000-8000-000000000001\",\n"
            "      \"encounter_id\": \"e0000000-0000-4000-8000-000000000000\",\n"
            "      \"duration_sec\": 3.0,\n"
            "      \"created_at\": \"2025-03-14T09:15:30Z\",\n"
            "      \"attempts\": 0,\n"
            "      \"last_error\": null\n"
            "    },\n"
            "    {\n"
            "      \"client_id\": \"b0000000-0000-4000-8000-000000000002\",\n"
            "      \"encounter_id\": \"e0000000-0000-4000-8000-000000000000\",\n"
            "      \"duration_sec\": 0.1,\n"
            "      \"created_at\": \"2025-03-14T09:15:30Z\",\n"
            "      \"attempts\": 4294967295,\n"
            "      \"last_error\": \"q\\\"b\\\\s\\u0001 한글\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Items compare with ==, doubles included, so the short number text must read back to exactly
  // the same value.
  EXPECT_EQ(UploadQueue::load(file()).items(), queue.items());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "uploads.json.tmp"));
}

// Each row: file text, then the items it reads as, or the fault text it must mention.
// The new list is on the disk before the rename puts it in place, and the rename itself is made
// durable by syncing the folder after it: a power cut leaves the old list or the new one.
TEST_F(UploadQueueTest, SaveSyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
  UploadQueue queue(file());
  queue.insert_or_replace(item("c1000000-0000-4000-8000-000000000001"));
  test_support::SyncLog sync;
  ASSERT_TRUE(queue.save());
  // The log gives written and synced files by their resolved path but the rename with the
  // arguments as passed. The two spellings differ when the temporary folder is itself reached
  // through a link, hence `tmp` and `raw_tmp`.
  const std::string folder = std::filesystem::canonical(dir_.path()).string();
  const std::string tmp = folder + "/uploads.json.tmp";
  const std::string raw_tmp = (dir_.path() / "uploads.json.tmp").string();
  // Equality of the whole list checks the order and also that no further call touched the folder.
  EXPECT_EQ(sync.calls_on(folder),
            (std::vector<std::string>{"write " + tmp, "fsync " + tmp,
                                      "rename " + raw_tmp + " " + file().string(),
                                      "fsync " + folder}));
}

TEST_F(UploadQueueTest, ReadsStrictly) {
  const std::string it =
      R"({"client_id":"c","encounter_id":"e","duration_sec":2.5,"created_at":"t","attempts":3,"last_error":"x"})";
  // Ids such as "c" are accepted here because the parser checks only the shape of the file; the
  // UUID check belongs to `load`.
  UploadItem expected{"c", "e", 2.5, "t", 3, "x"};
  // `items` decides which way a row goes. `fault` is searched for as a part of the error text, and
  // is not looked at when items are expected.
  struct Row {
    std::string text;
    std::optional<std::vector<UploadItem>> items;
    std::string fault;
  };
  auto file_with = [](const std::string& items) {
    return R"({"version":1,"items":[)" + items + "]}";
  };
  // An absent `last_error` and a null one both read as no error; the other five fields have no
  // such default.
  UploadItem no_error = expected;
  no_error.last_error.reset();
  // An integer is accepted where a double is stored, so 3 reads as 3.0.
  UploadItem widened = expected;
  widened.duration_sec = 3;
  // Objects and arrays are both read. In an array the position names the field, so the count must
  // be exact: five or seven values are faults. The version must be there, yet 7 passes as well as
  // 1. Attempts must be written as an integer from 0 to 4294967295, so 1e3 is refused although its
  // value is whole. 1e400 lies beyond the largest double and is a fault, not infinity. The NUL
  // rows pass explicit lengths, since a string built from a plain literal would end at the NUL.
  const Row rows[] = {
      {"{}", std::nullopt, "missing field `version`"},
      {R"({"items":[]})", std::nullopt, "missing field `version`"},
      {R"({"version":1})", std::nullopt, "missing field `items`"},
      {R"( {"items":[],"version":7} )" "\r\n\t", std::vector<UploadItem>{}, ""},
      {R"([1,[]])", std::vector<UploadItem>{}, ""},
      {R"([1])", std::nullopt, "struct QueueFile with 2 elements"},
      {R"([1,[],3])", std::nullopt, "invalid length 3"},
      {R"("x")", std::nullopt, "struct QueueFile"},
      {file_with(it), std::vector<UploadItem>{expected}, ""},
      {file_with(R"(["c","e",2.5,"t",3,"x"])"), std::vector<UploadItem>{expected}, ""},
      {file_with(R"(["c","e",2.5,"t",3])"), std::nullopt, "struct UploadItem with 6 elements"},
      {file_with(R"(["c","e",2.5,"t",3,null,1])"), std::nullopt, "invalid length 7"},
      {file_with("7"), std::nullopt, "struct UploadItem"},
      {R"({"version":1,"version":1,"items":[]})", std::nullopt, "duplicate field `version`"},
      // A skipped member is skipped whatever it holds, repeated keys included.
      {R"({"note":{"a":1,"a":2,"items":3,"items":4},"version":1,"items":[]})",
       std::vector<UploadItem>{}, ""},
      {R"({"version":1,"items":[],"note":[{"version":1,"version":2}]})",
       std::vector<UploadItem>{}, ""},
      {file_with(R"({"client_id":"c","encounter_id":"e","duration_sec":2.5,"created_at":"t","attempts":3,"extra":[{"x":1,"x":2}]})"),
       std::vector<UploadItem>{no_error}, ""},
      {R"([1,[{"client_id":"c","encounter_id":"e","duration_sec":2.5,"created_at":"t","attempts":3,"attempts":3}]])",
       std::nullopt, "duplicate field `attempts`"},
      {file_with(R"({"client_id":"c","client_id":"d","encounter_id":"e","duration_sec":1,"created_at":"t","attempts":0})"),
       std::nullopt, "duplicate field `client_id`"},
      {file_with(R"({"client_id":"c","encounter_id":"e","duration_sec":2.5,"created_at":"t","attempts":3,"extra":{"a":[1,{"b":2}]}})"),
       std::vector<UploadItem>{no_error}, ""},
      {file_with(R"({"client_id":"c","encounter_id":"e","duration_sec":2.5,"created_at":"t"})"),
       std::nullopt, "missing field `attempts`"},
      {file_with(R"({"encounter_id":"e","duration_sec":2.5,"created_at":"t"})"), std::nullopt,
       "missing field `client_id`"},
      {file_with(R"(["c","e",2.5,"t",-1,null])"), std::nullopt, "expected u32"},
      {file_with(R"(["c","e",2.5,"t",1.5,null])"), std::nullopt, "expected u32"},
      {file_with(R"(["c","e",2.5,"t",1e3,null])"), std::nullopt, "expected u32"},
      {file_with(R"(["c","e",2.5,"t",4294967296,null])"), std::nullopt, "expected u32"},
      {file_with(R"(["c","e",3,"t",3,"x"])"), std::vector<UploadItem>{widened}, ""},
      {file_with(R"(["c","e",null,"t",3,"x"])"), std::nullopt, "expected f64"},
      {file_with(R"(["c","e",1e400,"t",3,"x"])"), std::nullopt, "406"},
      {file_with(R"([1,"e",1,"t",3,"x"])"), std::nullopt, "expected a string"},
      {file_with(R"(["c","e",1,"t",3,5])"), std::nullopt, "expected a string"},
      {R"({"version":1,"items":{}})", std::nullopt, "expected a sequence"},
      {file_with(it) + "x", std::nullopt, "parse error"},
      {file_with(it) + std::string("\0", 1), std::nullopt, "NUL"},
      {file_with(it) + std::string(" \0garbage", 9), std::nullopt, "NUL"},
      {file_with(it + "," + it.substr(0, 20)), std::nullopt, "parse error"},
      {"", std::nullopt, "parse error"},
  };
  for (const Row& row : rows) {
    auto parsed = parse_queue_file(row.text);
    if (row.items) {
      // ASSERT rather than EXPECT: the next line dereferences the result, which must hold a value.
      ASSERT_TRUE(parsed) << row.text << " -> " << parsed.error();
      EXPECT_EQ(*parsed, *row.items) << row.text;
    } else {
      ASSERT_FALSE(parsed) << row.text;
      EXPECT_NE(parsed.error().find(row.fault), std::string::npos)
          << row.text << " -> " << parsed.error();
    }
  }
}

TEST_F(UploadQueueTest, MovesABrokenFileAsideWithOneErrorLine) {
  // A file set aside earlier is replaced, so the folder keeps just the latest broken queue.
  write_file(dir_.path() / "uploads.json.broken", "older");
  write_file(file(), "{}");
  UploadQueue queue = UploadQueue::load(file());
  EXPECT_TRUE(queue.items().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(read_file(dir_.path() / "uploads.json.broken"), "{}");
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_EQ(lines[0].target, "quorvel_lib::upload");
  // A fixed prefix followed by the parser's own fault text.
  EXPECT_EQ(lines[0].message, "업로드 대기 목록을 읽을 수 없습니다: missing field `version`");
}

// Whatever the program never writes in the queue's place is set aside like a broken queue, at
// once: it is neither waited on nor read whole.
TEST_F(UploadQueueTest, SetsAsideWhatIsNoQueueFileOfItsOwn) {
  const std::filesystem::path elsewhere = dir_.path() / "elsewhere.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* fault;
  };
  // Each lambda plants one thing at the queue's path. The third links to a valid queue, so it is
  // refused for being a link and not for its content. /dev/zero has no end, so reading it whole
  // would not finish.
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "일반 파일이 아닙니다"},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file()); },
       "일반 파일이 아닙니다"},
      {"link to a queue elsewhere",
       [&] {
         write_file(elsewhere, queue_file_text({item(kA)}));
         std::filesystem::create_symlink(elsewhere, file());
       },
       "일반 파일이 아닙니다"},
      {"larger than any queue",
       [&] {
         write_file(file(), queue_file_text({item(kA)}));
         // Extends the file with zero bytes to 16777217, one more than the limit. The size alone
         // must decide: the fault expected is the size, not the NUL bytes now behind the valid
         // text.
         ASSERT_EQ(::truncate(file().c_str(), 16 * 1024 * 1024 + 1), 0);
       },
       "파일이 너무 큽니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that the check for the moved entry cannot be met by
    // an old one.
    std::filesystem::remove(dir_.path() / "uploads.json.broken");
    log_.clear();
    c.make();
    // Opening a FIFO for reading normally waits until a writer opens it; the call goes through the
    // helper so that such a wait can end in a failure.
    auto queue = call_unless_blocked(file(), FifoEnd::reader, [&] { return UploadQueue::load(file()); });
    EXPECT_TRUE(queue.items().empty());
    // `symlink_status` looks at the entry itself. Following the link would report on its target,
    // which exists before and after the move.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file())));
    EXPECT_TRUE(std::filesystem::exists(
        std::filesystem::symlink_status(dir_.path() / "uploads.json.broken")));
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::error);
    EXPECT_EQ(lines[0].message, std::string("업로드 대기 목록을 읽을 수 없습니다: ") + c.fault);
  }
  EXPECT_EQ(read_file(elsewhere), queue_file_text({item(kA)}));  // a link's target stays
}

// The ids name a file and a server path. An item whose ids are not UUID text is dropped with a
// warning; the others keep their place, with their ids in canonical form. The file is left as
// it is until the next save.
TEST_F(UploadQueueTest, DropsItemsWhoseIdsAreNoUuids) {
  struct Case {
    const char* client_id;
    const char* encounter_id;
  };
  // Each pair has one valid id and one bad one, so either id alone must be enough to drop the
  // item.
  const Case bad[] = {
      {kA, "x/../../../victim"},
      {"../../uploads", kA},
      {"a/b", kA},
      {kA, ".."},
      {"", kA},
      {kA, " a0000000-0000-4000-8000-000000000001"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(std::string(c.client_id) + " " + c.encounter_id);
    log_.clear();
    UploadItem wrong = item(c.client_id);
    wrong.encounter_id = c.encounter_id;
    // Braces and upper case are accepted spellings of a UUID: "{B0...0A}" must come back as
    // "b0...0a", not be dropped.
    UploadItem upper = item("{B0000000-0000-4000-8000-00000000000A}");
    upper.encounter_id = "C0000000-0000-4000-8000-00000000000B";
    // The bad item stands in the middle: the warning counts from one and so names item 2, and the
    // items on both sides must keep their order.
    const std::string text = queue_file_text({item(kC), wrong, upper});
    write_file(file(), text);

    auto items = UploadQueue::load(file()).items();
    UploadItem canonical = upper;
    canonical.client_id = "b0000000-0000-4000-8000-00000000000a";
    canonical.encounter_id = "c0000000-0000-4000-8000-00000000000b";
    EXPECT_EQ(items, (std::vector<UploadItem>{item(kC), canonical}));
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(lines[0].message, "업로드 대기 목록의 2번째 항목은 식별자가 올바르지 않아 뺍니다");
    // Loading rewrites nothing, even after dropping an item or changing the spelling of an id.
    EXPECT_EQ(read_file(file()), text);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "uploads.json.broken"));
  }
}

// A FIFO or a link left where the save writes its temporary file neither blocks the save nor
// receives the queue.
TEST_F(UploadQueueTest, SaveReplacesAForeignTemporaryFile) {
  const auto tmp = dir_.path() / "uploads.json.tmp";
  const auto elsewhere = dir_.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
      {"link", [&] {
         write_file(elsewhere, "keep");
         std::filesystem::create_symlink(elsewhere, tmp);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp);
    c.make();
    UploadQueue queue(file());
    queue.insert_or_replace(item(kA));
    // Opening a FIFO for writing waits for a reader, the mirror image of the case in loading,
    // hence the other `FifoEnd`.
    auto saved = call_unless_blocked(tmp, FifoEnd::writer, [&] { return queue.save(); });
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(read_file(file()), queue_file_text({item(kA)}));
  }
  // Had the save written through the link, this file would now hold the queue.
  EXPECT_EQ(read_file(elsewhere), "keep");
}

TEST_F(UploadQueueTest, MissingFileIsAnEmptyQueueSilently) {
  EXPECT_TRUE(UploadQueue::load(file()).items().empty());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(UploadQueueTest, UnreadableFileIsRetriedThenLeftInPlace) {
  std::filesystem::create_directory(file());  // opens, then every read fails (EISDIR)
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(UploadQueue::load(file()).items().empty());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));  // five pauses of 40 ms: six reads
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "업로드 대기 목록을 열 수 없습니다: Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  // Failing to read says nothing about the content, so the entry is not set aside as broken.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "uploads.json.broken"));
}

TEST_F(UploadQueueTest, FailedSaveReturnsTheErrorAndKeepsTheFile) {
  UploadQueue queue(file());
  queue.insert_or_replace(item(kA));
  ASSERT_TRUE(queue.save());
  std::string before = read_file(file());
  // A folder at the temporary name cannot be opened for writing, so the save fails before the
  // rename could touch the queue file.
  std::filesystem::create_directory(dir_.path() / "uploads.json.tmp");
  queue.insert_or_replace(item(kB));
  auto saved = queue.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::errc::is_a_directory);
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(queue.items().size(), 2u);  // memory stays the authority
}

TEST_F(UploadQueueTest, RemoveAndInsertKeepOrderAndWriteOnlyOnChange) {
  UploadQueue queue(file());
  for (const char* id : {kA, kB, kC}) queue.insert_or_replace(item(id));
  ASSERT_TRUE(queue.save());
  // A save renames a newly made file into place, which changes the inode number; an equal number
  // therefore shows that no save took place.
  struct stat before {};
  ::stat(file().c_str(), &before);

  auto absent = queue.remove("A0000000-0000-4000-8000-000000000001");  // byte for byte
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  struct stat after {};
  ::stat(file().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  UploadItem replaced = item(kB, 9);
  replaced.attempts = 2;
  queue.insert_or_replace(replaced);
  ASSERT_EQ(queue.items().size(), 3u);
  EXPECT_EQ(queue.items()[1], replaced);

  // The replacement above changed memory only. `remove` saves the whole queue, so the file must
  // now show both the replacement and the removal.
  auto removed = queue.remove(kA);
  ASSERT_TRUE(removed);
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->client_id, kA);
  auto loaded = UploadQueue::load(file()).items();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], replaced);
  EXPECT_EQ(loaded[1].client_id, kC);
}

// A child process appends an item and saves, again and again, and is killed at a random moment.
// Each time the file must parse and hold at least every item whose save had returned.
TEST_F(UploadQueueTest, SurvivesSigkillDuringSaves) {
  // A fixed seed repeats the same series of delays; where in a save each kill lands still depends
  // on the machine.
  std::mt19937 random(12345);
  // Carried over from round to round, because the file is too: a later child continues the list
  // instead of starting a new one.
  std::size_t acknowledged = 0;
  for (int round = 0; round < 150; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      UploadQueue queue = UploadQueue::load(file());
      // Ids are numbered by position, so the next free number is the size of the loaded list. The
      // loop has no end of its own; the kill ends it.
      for (std::uint32_t n = static_cast<std::uint32_t>(queue.items().size());; ++n) {
        queue.insert_or_replace(item(numbered_id(n), n));
        // `_exit` skips destructors and exit handlers, so the child cannot clean up the fixture
        // that the parent is still using.
        if (!queue.save()) _exit(3);
        std::uint32_t count = n + 1;
        // Sent after the save has returned, so a count in the pipe is a promise about the file.
        // Four bytes go into a pipe in one piece, so a kill cannot leave half a count.
        if (write(fds[1], &count, sizeof count) != sizeof count) _exit(4);
      }
    }
    // Without this the parent would hold a write end itself, and the read loop below would wait
    // for ever instead of seeing the end of the pipe.
    close(fds[1]);
    // From 0 to 7999 microseconds, so that some kills come before the first save and others
    // between or during later ones.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that left through `_exit(3)` or `_exit(4)` shows up here, as it was not ended by a
    // signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    // Counts written before the kill stay readable in the pipe; the last one is the highest.
    std::uint32_t count = 0;
    while (read(fds[0], &count, sizeof count) == sizeof count) acknowledged = count;
    close(fds[0]);

    auto text = read_file(file());
    if (text.empty() && acknowledged == 0) continue;  // killed before the first rename
    auto items = parse_queue_file(text);
    ASSERT_TRUE(items) << "round " << round << ": " << items.error();
    // More items than acknowledged are fine: the kill may fall between the rename and the write to
    // the pipe, which leaves one item saved but not reported.
    ASSERT_GE(items->size(), acknowledged) << "round " << round;
    for (std::size_t i = 0; i < items->size(); ++i) {
      ASSERT_EQ((*items)[i].client_id, numbered_id(static_cast<std::uint32_t>(i)));
    }
  }
  // Guards against an empty success, where every child died before finishing a single save.
  EXPECT_GT(acknowledged, 0u);
  // If a child had found the file invalid at its start, `load` would have moved it here.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "uploads.json.broken"));
}

}  // namespace
}  // namespace quorvel::upload
