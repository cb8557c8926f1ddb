#pragma once
// Why no X11 display could be opened, for the user: what failed, where and what to do. The
// program runs on X11 only (on a Wayland desktop through XWayland): window placement, keeping a
// window on top and screen capture need it.

#include <string>

namespace quorvel::shell {

// The reason from the values of DISPLAY, WAYLAND_DISPLAY and GDK_BACKEND (null: unset).
std::string no_x11_display_reason(const char* display, const char* wayland_display,
                                  const char* gdk_backend);

// The same from this process's environment.
std::string no_x11_display_reason();

}  // namespace quorvel::shell
