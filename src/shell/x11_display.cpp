/*
 * Picks one of four Korean messages by ruling out causes in order: a GDK_BACKEND list without X11,
 * then an empty DISPLAY with or without a Wayland display, and finally a failed connection.
 * Nothing here tries to connect, so the last cause is simply what remains.
 */
#include "shell/x11_display.hpp"

#include <cstdlib>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

namespace quorvel::shell {
namespace {

bool blank(const char* value) { return value == nullptr || *value == '\0'; }

// GDK_BACKEND is a list such as "wayland,x11"; "*" allows any backend.
bool allows_x11(std::string_view backends) {
  // Items must match whole: "wayland,x11" passes on its second item, while "wayland" runs out of
  // items and gives false.
  std::istringstream list{std::string(backends)};
  for (std::string item; std::getline(list, item, ',');) {
    if (item == "x11" || item == "*") return true;
  }
  return false;
}

constexpr std::string_view kNeedsX11 =
    "Quorvel은 X11 화면이 필요합니다. Wayland 데스크톱에서는 XWayland가 켜져 있어야 합니다.";

}  // namespace

std::string no_x11_display_reason(const char* display, const char* wayland_display,
                                  const char* gdk_backend) {
  // Tested first, so GDK_BACKEND=wayland is named as the cause even when DISPLAY is ":0". An unset
  // or empty list restricts nothing.
  if (!blank(gdk_backend) && !allows_x11(gdk_backend)) {
    return fmt::format(
        "X11 화면을 쓰지 못하게 되어 있습니다(GDK_BACKEND={}). {} GDK_BACKEND를 지우거나 x11로 "
        "바꾼 뒤 다시 시작해 주세요.",
        gdk_backend, kNeedsX11);
  }
  if (blank(display)) {
    if (!blank(wayland_display)) {
      return fmt::format(
          "X11 화면이 없습니다(DISPLAY가 비어 있고 Wayland 화면 {}만 있습니다). {} XWayland를 켠 "
          "뒤 다시 시작해 주세요.",
          wayland_display, kNeedsX11);
    }
    return fmt::format(
        "X11 화면이 없습니다(DISPLAY가 설정되어 있지 않습니다). {} 데스크톱 세션 안에서 "
        "실행하거나 DISPLAY를 X 서버에 맞춘 뒤 다시 시작해 주세요.",
        kNeedsX11);
  }
  return fmt::format(
      "X11 화면 {}에 연결하지 못했습니다. {} X 서버가 실행 중인지, 이 사용자가 그 화면에 접속할 "
      "수 있는지 확인한 뒤 다시 시작해 주세요.",
      display, kNeedsX11);
}

std::string no_x11_display_reason() {
  return no_x11_display_reason(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                               std::getenv("GDK_BACKEND"));
}

}  // namespace quorvel::shell
