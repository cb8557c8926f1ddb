/*
 * Checks the pure conversion from GDK geometry and Wayland outputs to monitor places with a table
 * of cases, needing no display.
 */
#include "screen_capture/gdk_monitor_layout.hpp"

#include <gtest/gtest.h>

namespace quorvel::screen_capture {
namespace {

TEST(MonitorPlaces, AreGdksGeometryAtItsScaleWithTheOutputsOwnPixels) {
  struct Case {
    const char* name;
    std::vector<GdkMonitorGeometry> monitors;
    std::vector<OutputPixels> outputs;
    std::vector<MonitorPlace> places;
  };
  // The mixed-scale case lists the outputs in the reverse order of the monitors, so pairing by
  // index would fail it. In the last case the output shares the corner (0, 0) but not the size, so
  // its 3840x2160 must not be taken over.
  const Case cases[] = {
      {"unscaled", {{"A", 0, 0, 1280, 720, 1}, {"B", 1280, 0, 1920, 1080, 1}}, {},
       {{"A", 0, 0, 1280, 720}, {"B", 1280, 0, 1920, 1080}}},
      // GDK_SCALE=2: the geometry is in halves of the screen's pixels.
      {"twice the scale", {{"A", 0, 0, 640, 360, 2}, {"B", 640, 20, 960, 540, 2}}, {},
       {{"A", 0, 0, 1280, 720}, {"B", 1280, 40, 1920, 1080}}},
      {"a Wayland desktop of mixed scales",
       {{"XWAYLAND0", 0, 0, 1280, 720, 1}, {"XWAYLAND1", 1280, 0, 1280, 800, 1}},
       {{1280, 0, 1280, 800, 2560, 1600}, {0, 0, 1280, 720, 1280, 720}},
       {{"XWAYLAND0", 0, 0, 1280, 720, 1280, 720}, {"XWAYLAND1", 1280, 0, 1280, 800, 2560, 1600}}},
      {"an output at another place tells nothing", {{"A", 0, 0, 1280, 720, 1}},
       {{0, 0, 1920, 1080, 3840, 2160}}, {{"A", 0, 0, 1280, 720}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole lists, so the order of the places counts too.
    EXPECT_EQ(monitor_places(c.monitors, c.outputs), c.places);
  }
}

}  // namespace
}  // namespace quorvel::screen_capture
