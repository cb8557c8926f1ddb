/*
 * Checks folder creation against real temporary directories and base-folder lookup by changing the
 * process environment. The creation tests arrange a starting state, run create_data_folders and
 * inspect what is on disk afterwards. The lookup test saves the data and home variables before its
 * cases, and its later checks build on the HOME value those cases leave behind.
 */
#include "data_folder/data_folder.hpp"

#include "test_support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace quorvel::data_folder {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// The permission bits without the file type, so a folder with st_mode 040700 gives 0700. A failed
// stat gives 0, which no expected mode here equals.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(DataFolder, CreatesPrivateSubfoldersInOrder) {
  // The text in parentheses is strerror(ENOTDIR) in the C locale. All the failing cases share it,
  // whether the file blocks the data folder, its parent or a subfolder.
  const std::string kCannotCreate = "앱 자료 폴더를 만들 수 없습니다. (Not a directory)";
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;  // the data folder is root/data/app
    std::optional<std::string> error;
    std::vector<std::string> made;  // subfolders that exist afterwards
  } cases[] = {
      {"nothing there", [](const fs::path&) {}, std::nullopt, {"recordings", "clips", "captures"}},
      {"all there already",
       [](const fs::path& r) {
         for (auto s : kSubfolders) fs::create_directories(r / "data/app" / s);
       },
       std::nullopt, {"recordings", "clips", "captures"}},
      {"a file as the data folder",
       [](const fs::path& r) {
         // The parent is made first because opening a file for writing does not create missing
         // folders.
         fs::create_directories(r / "data");
         touch(r / "data/app");
       },
       kCannotCreate, {}},
      {"a file above the data folder", [](const fs::path& r) { touch(r / "data"); },
       kCannotCreate, {}},
      {"a file as recordings",
       [](const fs::path& r) {
         fs::create_directories(r / "data/app");
         touch(r / "data/app/recordings");
       },
       kCannotCreate, {}},
      {"a file as clips",
       [](const fs::path& r) {
         fs::create_directories(r / "data/app");
         // With clips blocked, recordings has already been made and captures is never tried, so
         // exactly one subfolder remains.
         touch(r / "data/app/clips");
       },
       kCannotCreate, {"recordings"}},
  };
  for (const auto& c : cases) {
    TempDir root;
    c.arrange(root.path());
    auto app = root.path() / "data/app";
    auto result = create_data_folders(app);
    // Fatal on a mismatch, so error() below is read only from a result that holds one.
    ASSERT_EQ(result.has_value(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(result.error().code, ErrorCode::io) << c.name;
      EXPECT_EQ(result.error().message, *c.error) << c.name;
    }
    std::vector<std::string> made;
    for (auto s : kSubfolders) {
      // A path below a plain file counts as not found, so this gives false instead of throwing
      // when the data folder is itself a file.
      if (fs::is_directory(app / s)) made.emplace_back(s);
    }
    EXPECT_EQ(made, c.made) << c.name;
  }
}

TEST(DataFolder, NewFoldersArePrivateAndExistingOnesUntouched) {
  TempDir root;
  auto app = root.path() / "app";
  ASSERT_TRUE(create_data_folders(app));
  // The parent here is the existing temporary root, so this folder's mode comes from the private
  // mkdir alone.
  EXPECT_EQ(mode_of(app), 0700u);
  for (auto s : kSubfolders) EXPECT_EQ(mode_of(app / s), 0700u) << s;

  ::chmod((app / "clips").c_str(), 0750);
  // 0750 on clips differs from the creation mode, and the file gives recordings some content; a
  // second run that reset modes or recreated folders would show in one of them.
  touch(app / "recordings/keep.wav");
  auto before = fs::last_write_time(app / "recordings/keep.wav");
  ASSERT_TRUE(create_data_folders(app));
  EXPECT_EQ(mode_of(app / "clips"), 0750u);
  EXPECT_EQ(fs::last_write_time(app / "recordings/keep.wav"), before);
}

TEST(DataFolder, FollowsTheXdgRules) {
  struct Case {
    const char* xdg_data;  // null: unset
    const char* home;
    std::string expected;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/dev.vantrel.quorvel"},
      {nullptr, "/home/u", "/home/u/.local/share/dev.vantrel.quorvel"},
      {"", "/home/u", "/home/u/.local/share/dev.vantrel.quorvel"},
      {"relative/data", "/home/u", "/home/u/.local/share/dev.vantrel.quorvel"},
  };
  // Copied into strings, since later setenv calls may invalidate what getenv returned. The flag
  // tells an unset variable from an empty one, so the right state can be put back.
  std::string saved_xdg = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  bool had_xdg = getenv("XDG_DATA_HOME") != nullptr;
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  for (const auto& c : cases) {
    if (c.xdg_data) {
      setenv("XDG_DATA_HOME", c.xdg_data, 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    setenv("HOME", c.home, 1);
    auto dir = app_data_dir("dev.vantrel.quorvel");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.expected);
  }
  // HOME is still "/home/u" from the last case, which gives the fallback results below.
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(user_config_home()->string(), "/x/config");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_config_home()->string(), "/home/u/.config");
  setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(user_cache_home()->string(), "/x/cache");
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(user_cache_home()->string(), "/home/u/.cache");
  if (had_xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace quorvel::data_folder
