/*
 * Runs cleanup_old_clips on a real temporary folder whose entries get chosen write times, measured
 * back from the fixed now_, so the 24-hour limit can be tested to the nanosecond. Each test gets
 * its own folder from SetUp, and TearDown removes it.
 */
#include "recorder/clip_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace quorvel::recorder {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class ClipCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-clips-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A clip whose last write lies `age` before `now_` (negative: in the future).
  fs::path clip(const std::string& name, nanoseconds age) {
    fs::create_directories(dir_ / "clips");
    const fs::path p = dir_ / "clips" / name;
    std::ofstream(p) << "x";
    set_mtime(p, age);
    return p;
  }
  void set_mtime(const fs::path& p, nanoseconds age) {
    const auto t = now_.time_since_epoch() - age;
    timespec times[2];
    for (auto& ts : times) {
      // For an age of 24 h + 1 ns, t is 1,699,913,600 s and 123,456,788 ns. The subtraction leaves
      // the part below a second, which stays in the range utimensat accepts because t is positive.
      ts.tv_sec = std::chrono::duration_cast<seconds>(t).count();
      ts.tv_nsec = (t - seconds(ts.tv_sec)).count();
    }
    // Without AT_SYMLINK_NOFOLLOW, ageing the link would age fresh.wav, its target, instead.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  fs::path dir_;
  // The fraction matters: compared in whole seconds, just_over.wav would look exactly 24 hours old
  // and stay.
  std::chrono::system_clock::time_point now_{seconds(1'700'000'000) + nanoseconds(123'456'789)};
};

TEST_F(ClipCleanup, DeletesFilesOlderThanADayOnly) {
  const fs::path old = clip("old.wav", hours(24) + seconds(1));
  const fs::path just_over = clip("just_over.wav", hours(24) + nanoseconds(1));
  const fs::path exact = clip("exact.wav", hours(24));
  const fs::path fresh = clip("fresh.wav", hours(1));
  const fs::path future = clip("future.wav", -hours(48));
  const fs::path folder = dir_ / "clips" / "empty-folder";
  fs::create_directory(folder);
  set_mtime(folder, hours(48));
  const fs::path link = dir_ / "clips" / "old-link";
  // The target is one hour old and the link two days, so the link goes only if its own time is
  // read.
  fs::create_symlink(fresh, link);
  set_mtime(link, hours(48));

  cleanup_old_clips(dir_, now_);

  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(just_over));
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));  // the link itself, not its target
}

TEST_F(ClipCleanup, MissingFolderIsNoError) {
  cleanup_old_clips(dir_, now_);
  // This overload reads the real clock; here even the parent folder is missing.
  cleanup_old_clips(dir_ / "nowhere");
  EXPECT_FALSE(fs::exists(dir_ / "clips"));
}

}  // namespace
}  // namespace quorvel::recorder
