#pragma once
// SessionScreenSource: picks the screenshot source for the session at each capture. A Wayland
// session (WAYLAND_DISPLAY set, or the X server is XWayland) goes to the desktop's screenshot
// portal; an X11 session reads the X server, and goes to the portal too when the server refuses
// to read its root window. Any thread but the main one.

#include <functional>
#include <memory>
#include <string>

#include "screen_capture/source/xcb_screen_source.hpp"

namespace quorvel::screen_capture {

class SessionScreenSource final : public ScreenSource {
 public:
  // `wayland_display`: the session's Wayland display name, empty on X11; $WAYLAND_DISPLAY when
  // not given.
  SessionScreenSource(std::shared_ptr<X11ScreenSource> x11, ScreenSourcePtr portal,
                      std::function<std::string()> wayland_display = {});
  Result<std::vector<MonitorShot>> capture_monitors() override;

 private:
  std::shared_ptr<X11ScreenSource> x11_;
  ScreenSourcePtr portal_;
  std::function<std::string()> wayland_display_;
};

}  // namespace quorvel::screen_capture
