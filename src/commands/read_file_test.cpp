/*
 * Checks which paths the file reader answers and which it refuses, against a real folder tree with
 * links, a FIFO and a sibling folder. The tree is built afresh for each test and removed
 * afterwards. One table covers the path rules; separate tests cover an unusable data folder, the
 * order of the checks, a large file and a data folder reached through a link.
 */
#include "commands/read_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The stream closes on return, so the content is on the file before a test reads it.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// root/
//   app/                  the data folder
//     clips/c.wav         "clip"
//     clips/inside_link -> ../clips/c.wav
//     clips/outside_link -> root/outside.txt
//     out_dir_link -> root
//     empty.bin
//     fifo
//   app2/x.txt            a sibling whose name begins with the data folder's
//   outside.txt
//   app_link -> app       the data folder reached through a link
class ReadFileBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps runs that share the temporary folder apart.
    root_ = fs::temp_directory_path() / ("quorvel-read-file-" + std::to_string(rd()));
    data_ = root_ / "app";
    fs::create_directories(data_ / "clips");
    fs::create_directories(root_ / "app2");
    write_file(data_ / "clips" / "c.wav", "clip");
    write_file(data_ / "empty.bin", "");
    write_file(root_ / "app2" / "x.txt", "sibling");
    write_file(root_ / "outside.txt", "secret");
    // A relative link target is resolved from the link's own folder, here `clips`, so it leads
    // back to `clips/c.wav`.
    fs::create_symlink("../clips/c.wav", data_ / "clips" / "inside_link");
    fs::create_symlink(root_ / "outside.txt", data_ / "clips" / "outside_link");
    fs::create_directory_symlink(root_, data_ / "out_dir_link");
    fs::create_directory_symlink(data_, root_ / "app_link");
    // Nobody writes to this FIFO, so a reader that opened it in the ordinary blocking way would
    // hang the test.
    ASSERT_EQ(::mkfifo((data_ / "fifo").c_str(), 0600), 0);
  }
  // `remove_all` deletes links without following them, so `out_dir_link`, which points back at the
  // root, causes no loop.
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path data_;
};

TEST_F(ReadFileBytes, AnswersFilesInsideAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::string path;
    // `{}` in a row means an error is expected, while "" means success with no bytes, as for the
    // empty file.
    std::optional<std::string> content;  // expected bytes, or none for an error
    ErrorCode code = ErrorCode::io;
    std::string message;
  };
  const std::string blank = "파일 경로가 비어 있습니다.";
  const std::string missing = "파일을 찾을 수 없습니다.";
  const std::string outside = "앱 자료 폴더 밖의 파일은 읽을 수 없습니다.";
  // Some rows differ in one detail only. "../outside.txt" exists and is refused as outside,
  // whereas "../nothing.txt" is reported as missing. " clips/c.wav" is not found because trimming
  // serves the blank check alone. The NUL row needs its length of 13 (11 characters, the NUL and
  // "x"): without it the string would end at "clips/c.wav" and name a real file.
  const std::vector<Case> cases = {
      {"empty", "", {}, ErrorCode::invalid_argument, blank},
      {"spaces", "   ", {}, ErrorCode::invalid_argument, blank},
      {"tabs and line breaks", "\t\n\r\n", {}, ErrorCode::invalid_argument, blank},
      {"ideographic space", "\u3000\u00a0", {}, ErrorCode::invalid_argument, blank},
      {"relative", "clips/c.wav", "clip"},
      {"absolute inside", (data_ / "clips" / "c.wav").string(), "clip"},
      {"absolute through a link to the folder", (root_ / "app_link" / "clips" / "c.wav").string(),
       "clip"},
      {"padded text is used untrimmed", " clips/c.wav", {}, ErrorCode::not_found, missing},
      {"back into the folder", "clips/../clips/../clips/c.wav", "clip"},
      {"empty file", "empty.bin", ""},
      {"parent escape", "../outside.txt", {}, ErrorCode::path_not_allowed, outside},
      {"parent escape, missing", "../nothing.txt", {}, ErrorCode::not_found, missing},
      {"sibling folder", "../app2/x.txt", {}, ErrorCode::path_not_allowed, outside},
      {"absolute outside", (root_ / "outside.txt").string(), {}, ErrorCode::path_not_allowed,
       outside},
      {"absolute outside, missing", (root_ / "nothing.txt").string(), {}, ErrorCode::not_found,
       missing},
      {"link inside pointing outside", "clips/outside_link", {}, ErrorCode::path_not_allowed,
       outside},
      {"folder link pointing outside", "out_dir_link/outside.txt", {}, ErrorCode::path_not_allowed,
       outside},
      {"link that stays inside", "clips/inside_link", "clip"},
      {"folder", "clips", {}, ErrorCode::not_found, missing},
      {"the data folder itself", ".", {}, ErrorCode::not_found, missing},
      {"fifo", "fifo", {}, ErrorCode::not_found, missing},
      {"missing inside", "clips/none.wav", {}, ErrorCode::not_found, missing},
      {"embedded NUL", std::string("clips/c.wav\0x", 13), {}, ErrorCode::not_found, missing},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    const auto result = read_file_bytes(data_, c.path);
    if (c.content) {
      // A failed ASSERT ends the whole test, so the rows after it are not run; a failed EXPECT
      // lets the loop go on.
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, bytes_of(*c.content));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), (AppError{c.code, c.message}));
    }
  }
}

TEST_F(ReadFileBytes, DataFolderThatCannotBeResolvedIsAnIoErrorWithItsCause) {
  // "gone" is never created, so resolving the folder fails before the requested file is looked at.
  const auto result = read_file_bytes(root_ / "gone", "clips/c.wav");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (AppError{ErrorCode::io, "앱 자료 폴더를 열 수 없습니다. (No such file or directory)"}));
}

TEST_F(ReadFileBytes, BlankTextIsReportedBeforeTheDataFolder) {
  // Both inputs are bad here; the code shows which check comes first.
  const auto result = read_file_bytes(root_ / "gone", " ");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::invalid_argument);
}

TEST_F(ReadFileBytes, LargeFileIsAnsweredWhole) {
  // 24 MiB plus 7 is 25165831 bytes, a size that is no round multiple of a block. The reader must
  // put together however many partial reads it takes.
  std::string big(24 * 1024 * 1024 + 7, '\0');
  // The fixed seed gives the same content on every run. Each 32-bit value is cut to one byte, so
  // NULs and high bytes occur too.
  std::mt19937 gen(7);
  for (auto& ch : big) ch = static_cast<char>(gen());
  write_file(data_ / "recordings.wav", big);
  const auto result = read_file_bytes(data_, "recordings.wav");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, bytes_of(big));
}

TEST_F(ReadFileBytes, DataFolderGivenThroughALinkIsComparedByItsRealLocation) {
  // The folder is given as `app_link` and the file under `app`. Compared as written, the file
  // would seem to lie outside; resolving both puts it inside.
  const auto result = read_file_bytes(root_ / "app_link", (data_ / "clips" / "c.wav").string());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, bytes_of("clip"));
}

}  // namespace
}  // namespace quorvel
