/*
 * Maps a drawn rectangle to picture pixels and a desktop point to a monitor index, both in double
 * arithmetic, so that edge sums cannot overflow 32 bits and unusable input is sorted out before
 * any conversion to integers.
 */
#include "screen_capture/selection.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::screen_capture {

tl::expected<PixelRegion, std::string_view> selection_to_physical(const Selection& s,
                                                                  std::uint32_t image_width,
                                                                  std::uint32_t image_height) {
  const double iw = image_width;
  const double ih = image_height;
  const double sx = iw / s.viewport_width;
  const double sy = ih / s.viewport_height;
  // A zero viewport side gives an infinite or NaN scale, a negative one a negative scale, and an
  // empty picture a scale of 0; all are refused.
  if (!std::isfinite(sx) || !std::isfinite(sy) || !(sx > 0) || !(sy > 0)) {
    return tl::unexpected(kSelectionTooSmall);
  }
  const double x0 = s.x0 * sx, x1 = s.x1 * sx, y0 = s.y0 * sy, y1 = s.y1 * sy;
  // Finite corners can still overflow when scaled, and NaN has to be gone before min, max and
  // clamp, which cannot order it.
  if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) {
    return tl::unexpected(kSelectionTooSmall);
  }
  // Clamped while still floating point: a huge double does not fit the integer.
  const double left = std::clamp(std::floor(std::min(x0, x1)), 0.0, iw);
  // At scale 2, x from 10.3 to 30.2 becomes 20.6 to 60.4 and is widened to 20 to 61, a width of
  // 41.
  const double right = std::clamp(std::ceil(std::max(x0, x1)), 0.0, iw);
  const double top = std::clamp(std::floor(std::min(y0, y1)), 0.0, ih);
  const double bottom = std::clamp(std::ceil(std::max(y0, y1)), 0.0, ih);
  // Measured after clamping, so a rectangle wholly outside collapses to width or height 0 and is
  // refused here too.
  if (right - left < 2 || bottom - top < 2) return tl::unexpected(kSelectionTooSmall);
  return PixelRegion{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                     static_cast<std::uint32_t>(right - left),
                     static_cast<std::uint32_t>(bottom - top)};
}

std::optional<std::size_t> monitor_at_point(std::span<const MonitorRect> monitors, double x,
                                            double y) {
  if (monitors.empty()) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    const double left = m.x, top = m.y;
    const double right = left + m.width, bottom = top + m.height;
    if (x >= left && y >= top && x < right && y < bottom) return i;
  }
  // With a single monitor the distance does not matter.
  if (monitors.size() == 1) return 0;
  auto distance = [&](const MonitorRect& m) {
    const double left = m.x, top = m.y;
    // The gap is 0 while the point lies within the monitor's span on that axis. Squared distances
    // order the same way as real ones, so no root is taken.
    const double dx = std::max({left - x, 0.0, x - (left + m.width)});
    const double dy = std::max({top - y, 0.0, y - (top + m.height)});
    return dx * dx + dy * dy;
  };
  std::size_t best = 0;
  double best_distance = distance(monitors[0]);
  for (std::size_t i = 1; i < monitors.size(); ++i) {
    const double d = distance(monitors[i]);
    // Strictly less, so a tie keeps the earlier index; a NaN coordinate never compares less and
    // leaves index 0.
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace quorvel::screen_capture
