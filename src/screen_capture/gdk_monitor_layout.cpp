/*
 * Turns GDK's monitor list into places in physical pixels and adds a Wayland output's own pixels
 * where its rectangle matches. GDK is read on the main thread: a caller already there reads
 * directly, another thread posts the read and waits for its answer. The conversion and the output
 * query then run on the calling thread.
 */
#include "screen_capture/gdk_monitor_layout.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>

#include "shell/main_thread.hpp"

namespace quorvel::screen_capture {
namespace {

Result<std::vector<GdkMonitorGeometry>> read_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    return fail(ErrorCode::screen, with_cause(kShotFailed, "GDK has no display"));
  }
  std::vector<GdkMonitorGeometry> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    // A monitor GDK no longer returns is skipped, so the list can be shorter than count.
    if (!monitor) continue;
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    const char* model = gdk_monitor_get_model(monitor);
    // GDK may know no model, and a std::string must not be built from null; the name is then
    // empty.
    monitors.push_back({model ? model : "", g.x, g.y, g.width, g.height,
                        gdk_monitor_get_scale_factor(monitor)});
  }
  return monitors;
}

// The outputs' own pixels where the session is a Wayland one.
std::vector<OutputPixels> output_pixels() {
  // An empty variable counts as unset.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland ? wayland_output_pixels() : std::vector<OutputPixels>{};
}

}  // namespace

std::vector<MonitorPlace> monitor_places(const std::vector<GdkMonitorGeometry>& monitors,
                                         const std::vector<OutputPixels>& outputs) {
  std::vector<MonitorPlace> places;
  for (const auto& m : monitors) {
    // A scale below 1 counts as 1, and a negative size becomes 0 before the unsigned cast, which
    // would otherwise wrap to a huge number. At scale 2, 960x540 at (640, 20) becomes 1920x1080 at
    // (1280, 40).
    const int scale = std::max(1, m.scale);
    MonitorPlace place{m.model, m.x * scale, m.y * scale,
                       static_cast<std::uint32_t>(std::max(0, m.width * scale)),
                       static_cast<std::uint32_t>(std::max(0, m.height * scale))};
    for (const auto& o : outputs) {
      // Corner and size must both match exactly, after scaling; the order of outputs plays no
      // part. Without a match the place keeps its default own pixels.
      if (o.x == place.x && o.y == place.y && o.width == place.width &&
          o.height == place.height) {
        place.pixel_width = o.pixel_width;
        place.pixel_height = o.pixel_height;
        break;
      }
    }
    places.push_back(std::move(place));
  }
  return places;
}

Result<std::vector<MonitorPlace>> gdk_monitor_places(std::chrono::milliseconds limit) {
  // Waiting here on the main thread would block the very loop that has to run the posted read.
  if (shell::is_main_thread()) {
    auto monitors = read_monitors();
    if (!monitors) return fail(monitors.error());
    return monitor_places(*monitors, output_pixels());
  }
  using Monitors = Result<std::vector<GdkMonitorGeometry>>;
  // Shared with the posted work, which may run after this call has timed out and returned; it then
  // still has a promise to fill.
  auto promise = std::make_shared<std::promise<Monitors>>();
  auto answer = promise->get_future();
  if (!shell::post_to_main([promise] { promise->set_value(read_monitors()); })) {
    return fail(ErrorCode::screen, with_cause(kShotFailed, "the main loop has ended"));
  }
  if (answer.wait_for(limit) != std::future_status::ready) {
    return fail(ErrorCode::screen, with_cause(kShotFailed, "the main loop did not list the monitors"));
  }
  try {
    auto monitors = answer.get();
    if (!monitors) return fail(monitors.error());
    return monitor_places(*monitors, output_pixels());
  } catch (const std::future_error&) {  // dropped unrun: the loop ended meanwhile
    return fail(ErrorCode::screen, with_cause(kShotFailed, "the main loop has ended"));
  }
}

}  // namespace quorvel::screen_capture
