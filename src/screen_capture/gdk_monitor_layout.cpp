#include "screen_capture/gdk_monitor_layout.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <memory>

#include "shell/main_thread.hpp"

namespace quorvel::screen_capture {
namespace {

Result<std::vector<MonitorPlace>> read_places() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    return fail(ErrorCode::screen, with_cause(kShotFailed, "GDK has no display"));
  }
  std::vector<MonitorPlace> places;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    const char* model = gdk_monitor_get_model(monitor);
    places.push_back({model ? model : "", g.x * scale, g.y * scale,
                      static_cast<std::uint32_t>(std::max(0, g.width * scale)),
                      static_cast<std::uint32_t>(std::max(0, g.height * scale))});
  }
  return places;
}

}  // namespace

Result<std::vector<MonitorPlace>> gdk_monitor_places(std::chrono::milliseconds limit) {
  if (shell::is_main_thread()) return read_places();
  auto promise = std::make_shared<std::promise<Result<std::vector<MonitorPlace>>>>();
  auto answer = promise->get_future();
  if (!shell::post_to_main([promise] { promise->set_value(read_places()); })) {
    return fail(ErrorCode::screen, with_cause(kShotFailed, "the main loop has ended"));
  }
  if (answer.wait_for(limit) != std::future_status::ready) {
    return fail(ErrorCode::screen, with_cause(kShotFailed, "the main loop did not list the monitors"));
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {  // dropped unrun: the loop ended meanwhile
    return fail(ErrorCode::screen, with_cause(kShotFailed, "the main loop has ended"));
  }
}

}  // namespace quorvel::screen_capture
