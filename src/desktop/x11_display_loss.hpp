#pragma once
// When the X server goes away (killed, or XWayland ending with the session or its compositor),
// Xlib calls its I/O-error handler and then exits the process; GDK's handler exits at once. Either
// way the exit handling would never run and a recording in progress would be lost. This installs
// a handler that runs `on_lost` instead; `on_lost` ends the process itself (it must not return;
// if it does, the process ends with status 1).

#include <functional>
#include <string>

namespace quorvel::desktop {

// Main thread, after GTK has opened its X11 display (GDK installs its own handler when it opens
// one). `on_lost` receives the display's name and runs on the thread whose X call failed, the
// main thread, at most once; an X call failing on another thread meanwhile waits for it.
void on_x11_display_lost(std::function<void(const std::string& display)> on_lost);

}  // namespace quorvel::desktop
