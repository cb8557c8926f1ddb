// Region capture from end to end: the real shell, commands, capture scheme, overlay page and X11
// source on a private X server with two RandR monitors (LEFT 1280x720+0+0, RIGHT
// 1920x1080+1280+0, see CMakeLists.txt) and openbox, driven by xdotool like a user.

#include <gtest/gtest.h>

#include "capture_harness.hpp"

namespace quorvel::capture_test {
namespace {

constexpr std::string_view kBusy = "이미 화면 캡처 중입니다. 진행 중인 캡처를 먼저 끝내 주세요.";

class CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* scratch = g_getenv("QUORVEL_XVFB_DIR");
    ASSERT_TRUE(scratch) << "run under tests/env/with-xvfb.sh";
    scratch_ = scratch;
    // A root background of odd-sized noise in two colours whose red and blue differ, so that
    // an offset, a flip or swapped channels all show in the comparison.
    const std::string xbm = (scratch_ / "noise.xbm").string();
    command_output("convert -size 97x89 xc:gray50 +noise Random -colorspace gray -threshold 50% " +
                   xbm);
    ASSERT_TRUE(fs::exists(xbm));
    command_output("xsetroot -bitmap " + xbm + " -fg '#ff8000' -bg '#0040c0'");
    harness_ = new CaptureHarness();
    auto failed = harness_->start();
    ASSERT_FALSE(failed) << *failed;
  }

  CaptureHarness& h() { return *harness_; }

  // Starts a capture and waits until both overlays are on screen and have settled.
  void start_capture() {
    h().call_capture();
    ASSERT_TRUE(h().wait_overlays_shown(2)) << "the overlays did not show";
    pump_for(500ms);
  }
  shell::Window* overlay(std::size_t index) {
    return h().app->window(screen_capture::overlay_label(h().state->next_seq - 1, index));
  }
  void expect_cancelled_and_gone(const std::string& how) {
    ASSERT_TRUE(h().wait_answer()) << how;
    EXPECT_EQ(*h().answer, json({{"ok", nullptr}})) << how;
    EXPECT_TRUE(h().wait_capture_gone()) << how;
    EXPECT_TRUE(CaptureHarness::overlay_windows(false).empty()) << how;
    EXPECT_TRUE(CaptureHarness::visible("Quorvel")) << how;
    EXPECT_FALSE(h().state->busy.load()) << how;
  }

  static inline fs::path scratch_;
  static inline CaptureHarness* harness_ = nullptr;
};

TEST_F(CaptureTest, ADragOnTheSecondMonitorSavesTheSameCropAsTheScreen) {
  const std::string reference = (scratch_ / "root.png").string();
  command_output("import -window root " + reference);
  ASSERT_TRUE(fs::exists(reference));

  start_capture();
  EXPECT_FALSE(CaptureHarness::visible("Quorvel"));
  // Each overlay covers its monitor exactly, kept above; the one under the pointer (the screen's
  // centre, on the second monitor) has the focus.
  std::set<std::string> places;
  std::string focused_place;
  const std::string active = CaptureHarness::lines(command_output("xdotool getactivewindow")).at(0);
  for (const auto& id : CaptureHarness::overlay_windows(true)) {
    const std::string info = command_output("xwininfo -id " + id);
    auto field = [&](const std::string& name) {
      auto at = info.find(name);
      return at == std::string::npos ? std::string("?")
                                     : info.substr(at + name.size(),
                                                   info.find('\n', at) - at - name.size());
    };
    const std::string place = field("Absolute upper-left X:  ") + "," +
                              field("Absolute upper-left Y:  ") + " " + field("Width: ") + "x" +
                              field("Height: ");
    places.insert(place);
    if (id == active) focused_place = place;
    EXPECT_NE(command_output("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE"),
              std::string::npos);
  }
  EXPECT_EQ(places, (std::set<std::string>{"0,0 1280x720", "1280,0 1920x1080"}));
  EXPECT_EQ(focused_place, "1280,0 1920x1080");
  command_output("xdotool mousemove 1400 100 mousedown 1 mousemove 1500 200 mousemove 1700 400 "
                 "mouseup 1");
  ASSERT_TRUE(h().wait_answer());
  const json answer = *h().answer;
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const json result = answer["ok"];
  ASSERT_TRUE(result.is_object()) << answer.dump();
  EXPECT_EQ(result.dump().substr(0, 13), R"({"file_path":)");  // keys in their order
  EXPECT_EQ(result["width"], 300);
  EXPECT_EQ(result["height"], 300);
  const std::string file = result["file_path"];
  EXPECT_EQ(fs::path(file).parent_path(), h().data_dir / "captures");
  ASSERT_TRUE(fs::exists(file));

  const std::string crop = (scratch_ / "crop.png").string();
  command_output("convert " + reference + " -crop 300x300+1400+100 +repage " + crop);
  EXPECT_EQ(command_output("sh -c 'compare -metric AE " + file + " " + crop + " null: 2>&1'"), "0");
  EXPECT_EQ(command_output("identify -format '%wx%h %[opaque]' " + file), "300x300 true");

  std::set<std::string> chunks;
  for (const auto& line : CaptureHarness::lines(command_output("pngcheck -v " + file))) {
    if (auto at = line.find("chunk "); at != std::string::npos) {
      chunks.insert(line.substr(at + 6, 4));
    }
  }
  EXPECT_EQ(chunks, (std::set<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_TRUE(h().wait_capture_gone());
}

TEST_F(CaptureTest, EscapeRightClickAndClosingAnOverlayCancel) {
  for (const std::string action : {"key Escape", "click 3", "key alt+F4"}) {
    start_capture();
    command_output("xdotool mousemove 1600 540 " + action);
    expect_cancelled_and_gone(action);
  }
}

TEST_F(CaptureTest, AMonitorRemovedDuringACaptureCancelsIt) {
  start_capture();
  // The window manager would move the removed monitor's overlay, and its picture would no longer
  // be what lies under it.
  command_output("xrandr --delmonitor RIGHT");
  expect_cancelled_and_gone("the second monitor removed");
}

TEST_F(CaptureTest, AnOverlayWhosePageDiesCancelsTheCapture) {
  start_capture();
  ASSERT_TRUE(overlay(1));
  overlay(1)->terminate_web_process();
  expect_cancelled_and_gone("the page's process ended");
}

TEST_F(CaptureTest, ASecondCallIsBusyAndEachPictureGoesOnlyToItsOwnOverlay) {
  start_capture();
  EXPECT_EQ(h().eval(h().main, R"(
    try { await window.__QUORVEL__.invoke('capture_region', {}); return 'answered'; }
    catch (e) { return String(e); })"),
            json(kBusy).dump());

  const char* shot_size = R"(
    const r = await fetch('/shot', { cache: 'no-store' });
    return [r.status, r.headers.get('x-image-width'), r.headers.get('x-image-height'),
            (await r.arrayBuffer()).byteLength];)";
  EXPECT_EQ(h().eval(overlay(0), shot_size), R"([200,"1280","720",3686400])");
  EXPECT_EQ(h().eval(overlay(1), shot_size), R"([200,"1920","1080",8294400])");

  // The main page's policy stops the request before it leaves; were it sent, the scheme would
  // answer 404 for any window that is not an overlay (see the scheme's unit test).
  EXPECT_EQ(h().eval(h().main, R"(
    try { const r = await fetch('capture://localhost/shot', { cache: 'no-store' });
          return r.status; }
    catch (e) { return 'refused'; })"),
            "\"refused\"");
  {
    std::lock_guard lock(h().mutex);
    for (const auto& call : h().scheme_calls) {
      EXPECT_FALSE(call.label == "main" && call.status == 200) << call.path;
    }
  }
  EXPECT_TRUE(h().state->has_pending());  // the first capture went on
  command_output("xdotool mousemove 1600 540 key Escape");
  expect_cancelled_and_gone("Escape after the busy call");
}

TEST_F(CaptureTest, ATooSmallSelectionKeepsTheCapturePending) {
  start_capture();
  command_output("xdotool mousemove 1500 300 click 1");  // a click: 0 × 0, never sent
  pump_for(800ms);
  EXPECT_FALSE(h().answer.has_value());
  EXPECT_EQ(CaptureHarness::overlay_windows(true).size(), 2u);
  EXPECT_EQ(h().eval(overlay(1), R"(
    try {
      await window.__QUORVEL__.invoke('capture_overlay_finish', { selection: {
        x0: 10, y0: 10, x1: 10.4, y1: 50,
        viewport_width: innerWidth, viewport_height: innerHeight } });
      return 'accepted';
    } catch (e) { return String(e); })"),
            json("고른 영역이 너무 작습니다. 다시 골라 주세요.").dump());
  pump_for(300ms);
  EXPECT_FALSE(h().answer.has_value());
  EXPECT_TRUE(h().state->has_pending());
  EXPECT_EQ(CaptureHarness::overlay_windows(true).size(), 2u);
  command_output("xdotool mousemove 1600 540 key Escape");
  expect_cancelled_and_gone("Escape after the small selection");
}

}  // namespace
}  // namespace quorvel::capture_test
