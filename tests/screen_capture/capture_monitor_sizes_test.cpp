// Region capture on monitors of other sizes and scales than the usual pair: the real shell and
// X11 source on the private X server of tests/env/with-xvfb.sh with the monitors and GDK_SCALE
// that the test's entry in CMakeLists.txt gives, driven by xdotool like a user.
//   QUORVEL_TEST_DRAG  "X0,Y0 X1,Y1": the drag, in the screen's pixels

#include <gtest/gtest.h>

#include <regex>

#include "capture_harness.hpp"

namespace quorvel::capture_test {
namespace {

// The RandR monitors as "X,Y WxH", as xwininfo shows a window that covers one.
std::set<std::string> monitor_places() {
  std::set<std::string> places;
  const std::regex monitor(R"((\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
  for (const auto& line : CaptureHarness::lines(command_output("xrandr --listmonitors"))) {
    std::smatch m;
    if (std::regex_search(line, m, monitor)) {
      places.insert(m[3].str() + "," + m[4].str() + " " + m[1].str() + "x" + m[2].str());
    }
  }
  return places;
}

TEST(CaptureMonitorSizesTest, EveryOverlayCoversItsMonitorAndADragSavesTheScreenUnderIt) {
  const char* scratch = g_getenv("QUORVEL_XVFB_DIR");
  const char* drag = g_getenv("QUORVEL_TEST_DRAG");
  ASSERT_TRUE(scratch && drag) << "run under tests/env/with-xvfb.sh with QUORVEL_TEST_DRAG";
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  ASSERT_EQ(std::sscanf(drag, "%d,%d %d,%d", &x0, &y0, &x1, &y1), 4) << drag;
  const fs::path dir = scratch;
  const std::string xbm = (dir / "noise.xbm").string();
  command_output("convert -size 97x89 xc:gray50 +noise Random -colorspace gray -threshold 50% " +
                 xbm);
  command_output("xsetroot -bitmap " + xbm + " -fg '#ff8000' -bg '#0040c0'");
  const std::string reference = (dir / "root.png").string();
  command_output("import -window root " + reference);
  const auto monitors = monitor_places();
  ASSERT_GE(monitors.size(), 2u);

  // Kept until the process ends, as the runtime and dispatcher it made are.
  static auto* harness = new CaptureHarness();
  CaptureHarness& h = *harness;
  auto failed = h.start();
  ASSERT_FALSE(failed) << *failed;
  h.call_capture();
  ASSERT_TRUE(h.wait_overlays_shown(monitors.size()))
      << "the overlays did not show: " << (h.answer ? h.answer->dump() : "");
  pump_for(500ms);
  std::set<std::string> places;
  for (const auto& id : CaptureHarness::overlay_windows(true)) {
    places.insert(CaptureHarness::place_of(id));
  }
  EXPECT_EQ(places, monitors);

  command_output("xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y0) +
                 " mousedown 1 mousemove " + std::to_string((x0 + x1) / 2) + " " +
                 std::to_string((y0 + y1) / 2) + " mousemove " + std::to_string(x1) + " " +
                 std::to_string(y1) + " mouseup 1");
  ASSERT_TRUE(h.wait_answer());
  const json answer = *h.answer;
  ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_object()) << answer.dump();
  EXPECT_EQ(answer["ok"]["width"], x1 - x0);
  EXPECT_EQ(answer["ok"]["height"], y1 - y0);
  const std::string file = answer["ok"]["file_path"];
  const std::string crop = (dir / "crop.png").string();
  command_output("convert " + reference + " -crop " + std::to_string(x1 - x0) + "x" +
                 std::to_string(y1 - y0) + "+" + std::to_string(x0) + "+" + std::to_string(y0) +
                 " +repage " + crop);
  EXPECT_EQ(command_output("sh -c 'compare -metric AE " + file + " " + crop + " null: 2>&1'"), "0");
  EXPECT_TRUE(h.wait_capture_gone());
}

}  // namespace
}  // namespace quorvel::capture_test
