#pragma once
// The screenshot source of an X11 session.
//
// XcbScreenSource: each call opens its own connection to the display, lists the monitors as
// RandR reports them (the whole root when RandR knows none) and reads each monitor's rectangle
// of the root window with xcb_get_image. Errors come back as values, never as the process-wide
// Xlib error handler. Any thread.

#include <string>

#include "screen_capture/monitor_shot.hpp"

namespace quorvel::screen_capture {

// An X11 source as the session's choice of source sees it (session_screen_source.hpp).
class X11ScreenSource : public ScreenSource {
 public:
  // capture_monitors; sets `root_refused` when the server refused to read its root window, as
  // a rootless server (XWayland) does: it holds no picture of the desktop.
  virtual Result<std::vector<MonitorShot>> capture_or_refused(bool& root_refused) = 0;
  Result<std::vector<MonitorShot>> capture_monitors() override {
    bool refused = false;
    return capture_or_refused(refused);
  }
  // The display is XWayland (it offers the XWAYLAND extension). False when it cannot be reached.
  virtual bool is_xwayland() = 0;
};

class XcbScreenSource final : public X11ScreenSource {
 public:
  // `display`: the X display to read (":1"); empty: $DISPLAY.
  explicit XcbScreenSource(std::string display = {}) : display_(std::move(display)) {}
  Result<std::vector<MonitorShot>> capture_or_refused(bool& root_refused) override;
  bool is_xwayland() override;

 private:
  std::string display_;
};

}  // namespace quorvel::screen_capture
