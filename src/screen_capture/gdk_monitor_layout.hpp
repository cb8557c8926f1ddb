#pragma once
// The monitors as GDK reports them, for the screenshot portal's cutting: each monitor's geometry
// times its scale factor (physical pixels, the overlays' units), named by its model, in GDK's
// order. Read on the main thread.

#include <chrono>

#include "screen_capture/monitor_shot.hpp"

namespace quorvel::screen_capture {

// Any thread but the main one: waits up to `limit` for the main loop to answer; code screen
// when it does not, or when GDK has no display.
Result<std::vector<MonitorPlace>> gdk_monitor_places(
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quorvel::screen_capture
