#pragma once
// PortalScreenSource: the screenshot source of a Wayland session, where the X server (XWayland)
// holds no picture of the desktop. It asks the desktop's screenshot portal
// (org.freedesktop.portal.Screenshot on the session bus) for one picture of the whole desktop,
// without the portal's own dialog, reads the file it names once and removes it once it was read as
// a picture, and cuts the
// picture into one shot per monitor by the monitors' places (monitor_cut.hpp).
//
// A desktop may ask the user once whether the program may take screenshots; the call waits for
// that answer up to its limit. Each call uses a D-Bus connection and a GLib main context of its
// own, so it needs nothing of the GTK main loop but the monitor list. Any thread but the main one.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "screen_capture/monitor_shot.hpp"

namespace quorvel::screen_capture {

// The monitors' places in the order that is the monitor index everywhere; code screen on error.
using MonitorLayout = std::function<Result<std::vector<MonitorPlace>>()>;

// Causes after "화면을 찍지 못했습니다." that tell the user what happened.
inline constexpr std::string_view kNoScreenshotService =
    "이 데스크톱에는 화면을 찍어 주는 서비스가 없습니다";
inline constexpr std::string_view kScreenshotRefused = "화면 찍기 요청이 거절되었습니다";
inline constexpr std::string_view kScreenshotNoAnswer = "화면 찍기 서비스가 답하지 않습니다";

class PortalScreenSource final : public ScreenSource {
 public:
  // `answer_limit`: how long the portal (and a user answering its question) may take. The main
  // window is out of the way meanwhile and nothing else is on the screen, so the limit is the
  // one the overlays have to show. `bus_address`: the bus the portal is on; empty: the session's.
  explicit PortalScreenSource(MonitorLayout layout,
                              std::chrono::milliseconds answer_limit = std::chrono::seconds(15),
                              std::string bus_address = {})
      : layout_(std::move(layout)), answer_limit_(answer_limit),
        bus_address_(std::move(bus_address)) {}
  Result<std::vector<MonitorShot>> capture_monitors() override;

 private:
  MonitorLayout layout_;
  std::chrono::milliseconds answer_limit_;
  std::string bus_address_;
};

}  // namespace quorvel::screen_capture
