/*
 * Checks which of two fake sources SessionScreenSource turns to, by the name on the shot that
 * comes back and by how often each fake was called. The Wayland name is injected through the
 * constructor, so the environment of the test run has no influence.
 */
#include "screen_capture/source/session_screen_source.hpp"

#include <gtest/gtest.h>

namespace quorvel::screen_capture {
namespace {

std::vector<MonitorShot> one_shot(const std::string& name) {
  MonitorShot shot;
  shot.name = name;
  return {shot};
}

// Both kinds of failure return the same error text and differ only in `root_refused`, so the
// choice can rest on nothing but that flag. is_xwayland() is not counted in `calls`.
class FakeX11 final : public X11ScreenSource {
 public:
  Result<std::vector<MonitorShot>> capture_or_refused(bool& root_refused) override {
    ++calls;
    root_refused = refuses;
    if (refuses || fails) {
      return fail(ErrorCode::screen, "화면을 찍지 못했습니다. (X error 8 (request 73.0))");
    }
    return one_shot("x11");
  }
  bool is_xwayland() override { return xwayland; }
  bool xwayland = false, refuses = false, fails = false;
  int calls = 0;
};

class FakePortal final : public ScreenSource {
 public:
  Result<std::vector<MonitorShot>> capture_monitors() override {
    ++calls;
    return one_shot("portal");
  }
  int calls = 0;
};

TEST(SessionScreenSource, WaylandAndARefusedRootGoToThePortal) {
  struct Case {
    const char* name;
    std::string wayland_display;
    bool xwayland, refuses, fails;
    std::string taken_by;  // "" for the X11 failure as it is
    int x11_calls;
  };
  // The last two rows are the pair to compare: a refused root costs one X call and then goes to
  // the portal, while another failure comes back unchanged.
  const Case cases[] = {
      {"an X11 session", "", false, false, false, "x11", 1},
      {"WAYLAND_DISPLAY set", "wayland-0", false, false, false, "portal", 0},
      {"XWayland without WAYLAND_DISPLAY", "", true, false, false, "portal", 0},
      {"the X server refuses its root", "", false, true, false, "portal", 1},
      {"another X failure stays", "", false, false, true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x11 = std::make_shared<FakeX11>();
    x11->xwayland = c.xwayland;
    x11->refuses = c.refuses;
    x11->fails = c.fails;
    auto portal = std::make_shared<FakePortal>();
    SessionScreenSource source(x11, portal, [&] { return c.wayland_display; });
    auto shots = source.capture_monitors();
    if (c.taken_by.empty()) {
      ASSERT_FALSE(shots);
      EXPECT_EQ(shots.error().message, "화면을 찍지 못했습니다. (X error 8 (request 73.0))");
    } else {
      ASSERT_TRUE(shots) << shots.error().message;
      EXPECT_EQ(shots->at(0).name, c.taken_by);
    }
    // Zero X calls shows that no X capture was tried before the portal in a Wayland session.
    EXPECT_EQ(x11->calls, c.x11_calls);
    EXPECT_EQ(portal->calls, c.taken_by == "portal" ? 1 : 0);
  }
}

}  // namespace
}  // namespace quorvel::screen_capture
