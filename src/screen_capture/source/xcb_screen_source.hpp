#pragma once
// XcbScreenSource: the screenshot source of an X11 session. Each call opens its own connection
// to the display, lists the monitors as RandR reports them (the whole root when RandR knows
// none) and reads each monitor's rectangle of the root window with xcb_get_image. Errors come
// back as values, never as the process-wide Xlib error handler. Any thread.

#include <string>

#include "screen_capture/monitor_shot.hpp"

namespace quorvel::screen_capture {

class XcbScreenSource final : public ScreenSource {
 public:
  // `display`: the X display to read (":1"); empty: $DISPLAY.
  explicit XcbScreenSource(std::string display = {}) : display_(std::move(display)) {}
  Result<std::vector<MonitorShot>> capture_monitors() override;

 private:
  std::string display_;
};

}  // namespace quorvel::screen_capture
