/*
 * Decides anew at each capture, from the session's signs first and then from how the X attempt
 * ended; no choice is remembered between calls.
 */
#include "screen_capture/source/session_screen_source.hpp"

#include <cstdlib>

#include "log/log.hpp"

namespace quorvel::screen_capture {

SessionScreenSource::SessionScreenSource(std::shared_ptr<X11ScreenSource> x11,
                                         ScreenSourcePtr portal,
                                         std::function<std::string()> wayland_display)
    : x11_(std::move(x11)), portal_(std::move(portal)), wayland_display_(std::move(wayland_display)) {
  // An empty function counts as not given. The variable is then read at each capture, and unset
  // reads as empty.
  if (!wayland_display_) {
    wayland_display_ = [] {
      const char* name = std::getenv("WAYLAND_DISPLAY");
      return std::string(name ? name : "");
    };
  }
}

Result<std::vector<MonitorShot>> SessionScreenSource::capture_monitors() {
  // With a Wayland name set, the X server is not even asked.
  if (!wayland_display_().empty() || x11_->is_xwayland()) return portal_->capture_monitors();
  bool refused = false;
  auto shots = x11_->capture_or_refused(refused);
  if (shots || !refused) return shots;
  log::info(log::kScreenSource, "X 서버가 화면을 내주지 않아 화면 찍기 포털에 묻습니다: {}",
            shots.error().message);
  return portal_->capture_monitors();
}

}  // namespace quorvel::screen_capture
