/*
 * Puts different kinds of directory entry under one name and checks what the open, read and save
 * functions make of each. make_entry builds the entry in a fresh temporary folder, and the tables
 * pair each kind with its expected outcome. Calls that could hang on a FIFO run inside
 * call_unless_blocked.
 */
#include "own_file/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_support/fifo_bound.hpp"
#include "test_support/temp_dir.hpp"

namespace quorvel::own_file {
namespace {

namespace fs = std::filesystem;
using test_support::call_unless_blocked;
using test_support::FifoEnd;
using test_support::TempDir;

// The stream is a temporary, so it is flushed and closed when the statement ends and the text is
// in the file before the caller goes on.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Kind { regular, at_bound, over_bound, fifo, link_to_regular, link_to_zero, folder };

// Puts an entry of `kind` at `path`; regular files hold 8 bytes, `over_bound` one more.
void make_entry(Kind kind, const fs::path& path, const fs::path& scratch) {
  // An ASSERT in this helper only leaves the helper; the calling test goes on.
  switch (kind) {
    // This text is 8 characters long, so it just meets the bound of 8 used below.
    case Kind::regular: write_text(path, "{\"a\":12}"); break;
    case Kind::at_bound: write_text(path, "12345678"); break;
    case Kind::over_bound: write_text(path, "123456789"); break;
    case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::link_to_regular:
      write_text(scratch / "target", "1234");
      fs::create_symlink(scratch / "target", path);
      break;
    case Kind::link_to_zero: fs::create_symlink("/dev/zero", path); break;
    case Kind::folder: fs::create_directory(path); break;
  }
}

struct OpenCase {
  const char* name;
  Kind kind;
  std::optional<Refusal> refusal;  // none: opened
};

TEST(OwnFile, OpensOnlyARegularFileWithinTheBound) {
  const OpenCase cases[] = {
      {"regular", Kind::regular, std::nullopt},
      {"exactly the bound", Kind::at_bound, std::nullopt},
      {"one byte over", Kind::over_bound, Refusal::too_large},
      {"FIFO", Kind::fifo, Refusal::not_regular},
      {"link to a regular file", Kind::link_to_regular, Refusal::not_regular},
      {"link to /dev/zero", Kind::link_to_zero, Refusal::not_regular},
      {"folder", Kind::folder, Refusal::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "own.json";
    make_entry(c.kind, path, dir.path());
    // Opening and reading are tried separately because read_regular_file must pass on the refusal
    // of the open unchanged.
    auto opened = call_unless_blocked(path, FifoEnd::reader, [&] { return open_regular_file(path, O_RDONLY, 8); });
    auto read = call_unless_blocked(path, FifoEnd::reader, [&] { return read_regular_file(path, 8); });
    if (!c.refusal) {
      ASSERT_TRUE(opened) << opened.error().describe();
      EXPECT_EQ(opened->size, 8u);
      ASSERT_TRUE(read) << read.error().describe();
      EXPECT_EQ(read->size(), 8u);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().refusal, *c.refusal);
    // A folder is refused as failed, which is_foreign does not count; the other refused kinds give
    // not_regular or too_large, which it does.
    EXPECT_EQ(opened.error().is_foreign(), c.kind != Kind::folder);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().refusal, *c.refusal);
  }
}

TEST(OwnFile, MissingAndUnboundedOpens) {
  TempDir dir;
  auto missing = open_regular_file(dir.path() / "none", O_RDONLY, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().refusal, Refusal::missing);
  EXPECT_FALSE(missing.error().is_foreign());

  // A recording has no bound of its own: a sparse 1 GiB file opens.
  auto big = dir.path() / "big.wav";
  write_text(big, "");
  // truncate extends the empty file with a hole: 1 << 30 is 1,073,741,824 bytes of length without
  // that much data being written.
  ASSERT_EQ(::truncate(big.c_str(), 1LL << 30), 0);
  auto opened = open_regular_file(big, O_RDWR, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_EQ(opened->size, 1ull << 30);
}

// A folder is not in the table: opening one for writing fails with EISDIR, which create_save_file
// returns without removing anything.
TEST(OwnFile, SaveFileReplacesWhateverStandsInItsPlace) {
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {"regular", Kind::regular},
      {"FIFO", Kind::fifo},
      {"link to a regular file", Kind::link_to_regular},
      {"link to /dev/zero", Kind::link_to_zero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "own.json.tmp";
    make_entry(c.kind, path, dir.path());
    auto created = call_unless_blocked(path, FifoEnd::writer, [&] { return create_save_file(path); });
    ASSERT_TRUE(created) << created.error().message();
    // Three bytes go over a file that held eight in the regular case, so reading back exactly
    // "new" also proves the truncation.
    ASSERT_EQ(::write(created->get(), "new", 3), 3);
    struct stat st {};
    // lstat does not follow links, so a link still standing under the name would show here as a
    // link and not as its target.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The regular file was made by write_text and keeps that mode; in the other cases the file is
    // new and has 0600.
    if (c.kind != Kind::regular) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(read_text(path), "new");
    // Had the save gone through the link, the target would now hold "new".
    if (c.kind == Kind::link_to_regular) {
      EXPECT_EQ(read_text(dir.path() / "target"), "1234");
    }
  }
}

// With a reader present the non-blocking open for writing succeeds instead of failing with ENXIO,
// so the FIFO is found only by fstat. This is the path that closes the descriptor before the
// unlink.
TEST(OwnFile, SaveFileReplacesAFifoThatHasAReader) {
  TempDir dir;
  auto path = dir.path() / "own.json.tmp";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Must stay open until create_save_file returns, or the test falls back to the ENXIO path.
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.valid());
  auto created = call_unless_blocked(path, FifoEnd::writer, [&] { return create_save_file(path); });
  ASSERT_TRUE(created) << created.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(created->get(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace quorvel::own_file
