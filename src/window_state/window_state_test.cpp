/*
 * Exercises the window-state functions on real files under /tmp and on tables of fixed inputs. The
 * first test follows one state file through a save, a replacement and a failed save; another
 * plants a FIFO, a link or an oversized file where the state file or its temporary file belongs,
 * then loads and saves over it. The parser and the restore plan are checked by value alone,
 * without a window or a display.
 */
#include "window_state/window_state.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "test_support/fifo_bound.hpp"

namespace quorvel::window_state {
namespace {

namespace fs = std::filesystem;

// A new directory for each object, deleted with its contents at the end of the scope, so one
// case's planted entries cannot reach the next.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/window_state_test.XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(WindowState, SavesAndLoadsThroughTheFileLeavingOverlaysOut) {
  TempDir dir;
  // Neither "config" nor the folder below it exists yet, so the save has to create both.
  auto file = state_file(dir.path() / "config" / "dev.vantrel.quorvel");
  WindowStates states;
  // The fields are x, y, width, height, maximized, visible, decorated, fullscreen. The window is
  // saved as hidden, and the flag must come back from the file unchanged.
  states["main"] = {100, 50, 610, 800, false, false, true, false};
  states["capture-overlay-3-0"] = {0, 0, 1920, 1080, false, true, false, false};
  ASSERT_TRUE(save_window_states(file, states));

  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The mask strips the file-type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  auto loaded = load_window_states(file);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at("main"), states.at("main"));

  // Saving again replaces the file.
  states["main"].width = 700;
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file).at("main").width, 700);

  // A directory in the way of the temporary file fails the save and keeps the old file.
  fs::create_directory(file.string() + ".tmp");
  states["main"].width = 900;
  // The width is now 900 in memory, but the file must still say 700 because the failure comes
  // before the rename.
  EXPECT_FALSE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file).at("main").width, 700);
}

TEST(WindowState, IgnoresWhatCannotBeRead) {
  // Each text is paired with the number of windows that survive it. Width 99999999 is beyond the
  // 65536 limit, and "other": 5 shows that a bad entry does not cost its neighbour.
  struct Case {
    const char* text;
    std::size_t entries;
  } cases[] = {
      {"", 0},
      {"not json", 0},
      {"[1,2]", 0},
      {R"({"main": {"x": 1, "y": 2, "width": 600}})", 0},
      {R"({"main": {"x": 1, "y": 2, "width": "600", "height": 700}})", 0},
      {R"({"main": {"x": 1, "y": 2, "width": 99999999, "height": 700}})", 0},
      {R"({"main": {"x": 1, "y": 2, "width": 600, "height": 700}, "other": 5})", 1},
      {R"({"capture-overlay-1-0": {"x": 0, "y": 0, "width": 9, "height": 9}})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_window_states(c.text).size(), c.entries) << c.text;
  }
  EXPECT_TRUE(load_window_states("/nonexistent/.window-state.json").empty());
}

// What the program never writes in the state file's place restores nothing, at once, and the
// next save puts a state file there; a link's target is never read or written.
TEST(WindowState, LoadsAndSavesOnlyThroughARegularFileOfItsOwn) {
  const std::string saved = R"({"main": {"x": 1, "y": 2, "width": 600, "height": 700}})";
  struct Case {
    const char* name;
    // A suffix added to the state file's path: empty plants the entry in its place, ".tmp" in the
    // place of the temporary file.
    const char* entry;  // the state file or its temporary file
    // Called with the path to plant and a second path that can serve as a link's target.
    std::function<void(const fs::path&, const fs::path&)> make;
  };
  const Case cases[] = {
      {"FIFO", "", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", "",
       [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); }},
      {"link to a state file", "",
       [&](const fs::path& p, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << saved;
         fs::create_symlink(elsewhere, p);
       }},
      {"larger than any state file", "",
       [&](const fs::path& p, const fs::path&) {
         // The padding alone is 1 MiB, so the text before it pushes the file over the limit.
         // Trailing spaces are valid JSON, which leaves the size as the only ground for an empty
         // result.
         std::ofstream(p) << saved << std::string(1024 * 1024, ' ');  // still valid JSON
       }},
      {"FIFO as the temporary file", ".tmp",
       [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link as the temporary file", ".tmp",
       [&](const fs::path& p, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << saved;
         fs::create_symlink(elsewhere, p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = state_file(dir.path());
    auto elsewhere = dir.path() / "elsewhere.json";
    const bool temporary = std::string_view(c.entry) == ".tmp";
    auto entry = fs::path(file.string() + c.entry);
    c.make(entry, elsewhere);
    // When the temporary file is the planted one, no state file exists yet, so a load would show
    // nothing about it.
    if (!temporary) {
      // A plain open of a FIFO for reading waits for a writer, so the load goes through the helper
      // instead of being called directly.
      auto loaded = test_support::call_unless_blocked(
          entry, test_support::FifoEnd::reader, [&] { return load_window_states(file); });
      EXPECT_TRUE(loaded.empty());
    }
    WindowStates states;
    states["main"] = {10, 20, 520, 760, false, true, true, false};
    auto written = test_support::call_unless_blocked(
        entry, test_support::FifoEnd::writer, [&] { return save_window_states(file, states); });
    ASSERT_TRUE(written) << written.error();
    // The planted entry has given way to a real state file, which now loads normally.
    EXPECT_EQ(load_window_states(file), states);
    // Only the link cases create this file; its text must still be the planted one, not the newly
    // saved state.
    if (fs::exists(elsewhere)) {
      std::ifstream in(elsewhere);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), saved);
    }
  }
}

TEST(WindowState, RestoresSizeAlwaysAndPositionOnlyOnAMonitor) {
  // Side by side, the monitors cover x from 0 to 1919 and from 1920 to 3199, so 3200 is the first
  // column outside both.
  const std::vector<MonitorArea> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* name;
    WindowGeometry saved;
    std::optional<std::pair<int, int>> position;
  } cases[] = {
      {"on the first monitor", {100, 50, 600, 700}, std::pair{100, 50}},
      {"on the second monitor", {2000, 100, 600, 700}, std::pair{2000, 100}},
      {"on a monitor that is gone", {3500, 100, 600, 700}, std::nullopt},
      {"above every monitor", {100, -400, 600, 700}, std::nullopt},
      {"right edge of the last monitor", {3200, 0, 600, 700}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = plan_restore(c.saved, monitors);
    EXPECT_EQ(plan.position, c.position) << c.name;
    ASSERT_TRUE(plan.size) << c.name;
    EXPECT_EQ(*plan.size, (std::pair{600, 700})) << c.name;
  }
  // The flags are maximized, not visible, not decorated and fullscreen; the plan has no field for
  // the hidden one.
  auto flags = plan_restore({0, 0, 600, 700, true, false, false, true}, monitors);
  EXPECT_TRUE(flags.maximized);
  EXPECT_TRUE(flags.fullscreen);
  EXPECT_FALSE(flags.decorated);
  // One zero side is enough to leave the size out.
  EXPECT_FALSE(plan_restore({0, 0, 0, 700}, monitors).size);
}

}  // namespace
}  // namespace quorvel::window_state
