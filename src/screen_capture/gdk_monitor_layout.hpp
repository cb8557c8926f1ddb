#pragma once
// The monitors as GDK reports them, for the screenshot portal's cutting: each monitor's geometry
// times its scale factor (physical pixels, the overlays' units), named by its model, in GDK's
// order, and on a Wayland desktop each one's own pixels as the compositor tells them. Read on
// the main thread.

#include <chrono>
#include <string>
#include <vector>

#include "screen_capture/monitor_shot.hpp"
#include "screen_capture/source/wayland_outputs.hpp"

namespace quorvel::screen_capture {

// A monitor as GDK tells it: its geometry in GDK's units and its scale factor.
struct GdkMonitorGeometry {
  std::string model;
  int x = 0, y = 0, width = 0, height = 0;
  int scale = 1;
};

// The places in physical pixels (the geometry times the scale), each with the own pixels of the
// Wayland output at the same place, where there is one. Pure.
std::vector<MonitorPlace> monitor_places(const std::vector<GdkMonitorGeometry>& monitors,
                                         const std::vector<OutputPixels>& outputs);

// Any thread but the main one: waits up to `limit` for the main loop to answer; code screen
// when it does not, or when GDK has no display.
Result<std::vector<MonitorPlace>> gdk_monitor_places(
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quorvel::screen_capture
