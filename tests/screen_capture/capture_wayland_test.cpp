// Region capture on a Wayland desktop: the real shell on sway's XWayland with the desktop's
// screenshot portal (tests/env/with-wayland.sh: HEADLESS-1 1280x720 at 0,0 and HEADLESS-2
// 2560x1600 at scale 2, so 1280x800 at 1280,0), driven by xdotool through XWayland like a user.
// The compositor's own screenshot tool (grim) gives the reference pixels.

#include <gtest/gtest.h>

#include "capture_harness.hpp"
#include "screen_capture/gdk_monitor_layout.hpp"
#include "screen_capture/source/portal_screen_source.hpp"
#include "screen_capture/source/session_screen_source.hpp"

namespace quorvel::capture_test {
namespace {

class CaptureWaylandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* scratch = g_getenv("QUORVEL_WAYLAND_DIR");
    ASSERT_TRUE(scratch) << "run under tests/env/with-wayland.sh";
    scratch_ = scratch;
    // A desktop background of odd-sized noise in two colours whose red and blue differ.
    const std::string noise = (scratch_ / "noise.png").string();
    command_output("convert -size 97x89 xc:gray50 +noise Random -colorspace gray -threshold 50% "
                   "-fill '#ff8000' -opaque white -fill '#0040c0' -opaque black " + noise);
    command_output("swaymsg output '*' bg " + noise + " tile");
    // The production choice of source: the session is Wayland, so the portal.
    auto source = std::make_shared<screen_capture::SessionScreenSource>(
        std::make_shared<screen_capture::XcbScreenSource>(),
        std::make_shared<screen_capture::PortalScreenSource>(
            [] { return screen_capture::gdk_monitor_places(); }));
    harness_ = new CaptureHarness();
    auto failed = harness_->start({}, source);
    ASSERT_FALSE(failed) << *failed;
    pump_for(1s);  // the background drawn
  }

  CaptureHarness& h() { return *harness_; }

  static inline fs::path scratch_;
  static inline CaptureHarness* harness_ = nullptr;
};

TEST_F(CaptureWaylandTest, ADragOnTheSecondOutputSavesWhatTheCompositorShowsThere) {
  // The region in the desktop's (logical) pixels; at scale 2 grim gives 600x600 pixels of it.
  const std::string reference = (scratch_ / "grim.png").string();
  command_output("grim -g '1400,100 300x300' " + reference);
  ASSERT_TRUE(fs::exists(reference));

  h().call_capture();
  ASSERT_TRUE(h().wait_overlays_shown(2)) << "the overlays did not show: "
                                          << (h().answer ? h().answer->dump() : "");
  pump_for(500ms);
  // Each overlay covers its own output exactly, in XWayland's pixels.
  std::set<std::string> places;
  for (const auto& id : CaptureHarness::overlay_windows(true)) {
    places.insert(CaptureHarness::place_of(id));
  }
  EXPECT_EQ(places, (std::set<std::string>{"0,0 1280x720", "1280,0 1280x800"}));
  // The overlay of the second output takes the pointer there.
  command_output("xdotool mousemove 1400 100 mousedown 1 mousemove 1500 200 mousemove 1700 400 "
                 "mouseup 1");
  ASSERT_TRUE(h().wait_answer());
  const json answer = *h().answer;
  ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_object()) << answer.dump();
  EXPECT_EQ(answer["ok"]["width"], 600);
  EXPECT_EQ(answer["ok"]["height"], 600);
  const std::string file = answer["ok"]["file_path"];
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(command_output("sh -c 'compare -metric AE " + file + " " + reference + " null: 2>&1'"),
            "0");
  EXPECT_TRUE(h().wait_capture_gone());
  // The portal's file was read once and removed.
  EXPECT_FALSE(fs::exists("/tmp/out.png"));
}

TEST_F(CaptureWaylandTest, ADragOnTheUnscaledOutputSavesItAtItsOwnPixels) {
  // On HEADLESS-1 (scale 1), where sway gives the main window the whole output: the reference is
  // the desktop without it, as the capture sees it.
  h().main->hide();
  ASSERT_TRUE(pump_until([] {
    pump_for(50ms);
    return !CaptureHarness::visible("Quorvel");
  }));
  pump_for(500ms);  // the compositor has drawn the desktop without it
  // The portal's picture holds this output at the desktop's highest scale, 2, interpolated by
  // the compositor; its own 300x200 pixels are the mean of each 2x2 (ImageMagick's box filter,
  // which rounds a half level apart, hence the 1 % fuzz).
  const std::string reference = (scratch_ / "grim-scale1.png").string();
  command_output("grim -s 2 -g '850,300 300x200' " + reference);
  command_output("convert " + reference + " -scale 300x200 " + reference);
  ASSERT_TRUE(fs::exists(reference));
  h().main->show();
  ASSERT_TRUE(pump_until([] {
    pump_for(50ms);
    return CaptureHarness::visible("Quorvel");
  }));

  h().call_capture();
  ASSERT_TRUE(h().wait_overlays_shown(2)) << "the overlays did not show: "
                                          << (h().answer ? h().answer->dump() : "");
  pump_for(500ms);
  command_output("xdotool mousemove 850 300 mousedown 1 mousemove 1000 400 mousemove 1150 500 "
                 "mouseup 1");
  ASSERT_TRUE(h().wait_answer());
  const json answer = *h().answer;
  ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_object()) << answer.dump();
  EXPECT_EQ(answer["ok"]["width"], 300);
  EXPECT_EQ(answer["ok"]["height"], 200);
  const std::string file = answer["ok"]["file_path"];
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(command_output("sh -c 'compare -fuzz 1% -metric AE " + file + " " + reference +
                           " null: 2>&1'"),
            "0");
  EXPECT_TRUE(h().wait_capture_gone());
}

TEST_F(CaptureWaylandTest, EscapeFromTheCompositorsKeyboardCancelsEveryCapture) {
  // wtype types as the compositor's own keyboard does: the key reaches whichever window the
  // compositor gives the keyboard to, unlike xdotool's, which XWayland takes directly.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("capture " + std::to_string(i));
    h().call_capture();
    ASSERT_TRUE(h().wait_overlays_shown(2)) << "the overlays did not show: "
                                            << (h().answer ? h().answer->dump() : "");
    pump_for(300ms);
    // The pointer goes on to the output it was not on when the overlays showed (from the second
    // capture on), over the overlay that was not given the keyboard.
    command_output(i % 2 ? "xdotool mousemove 1900 400" : "xdotool mousemove 600 300");
    // A new virtual keyboard's first key can go before the compositor has passed its keymap on
    // to XWayland, and be lost there; wtype waits a little before it types.
    command_output("wtype -s 300 -k Escape");
    ASSERT_TRUE(h().wait_answer());
    EXPECT_EQ(*h().answer, json({{"ok", nullptr}}));
    EXPECT_TRUE(h().wait_capture_gone());
  }
}

TEST_F(CaptureWaylandTest, WithoutAScreenshotPortalTheCaptureFailsWithAClearText) {
  h().call_capture();
  ASSERT_TRUE(h().wait_answer());
  EXPECT_EQ(*h().answer,
            json({{"error", "화면을 찍지 못했습니다. (이 데스크톱에는 화면을 찍어 주는 서비스가 없습니다)"}}));
  EXPECT_TRUE(h().wait_capture_gone());
  EXPECT_TRUE(CaptureHarness::overlay_windows(false).empty());
  EXPECT_FALSE(h().state->busy.load());
}

}  // namespace
}  // namespace quorvel::capture_test
