#include "screen_capture/source/monitor_cut.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quorvel::screen_capture {

tl::expected<std::vector<MonitorShot>, std::string> cut_per_monitor(
    std::span<const std::uint8_t> rgba, std::uint32_t image_width, std::uint32_t image_height,
    const std::vector<MonitorPlace>& monitors) {
  if (monitors.empty()) return tl::unexpected(std::string("no monitor"));
  if (image_width == 0 || image_height == 0) {
    return tl::unexpected(std::string("the picture has no pixels"));
  }
  if (rgba.size() / 4 / image_width < image_height) {
    return tl::unexpected(fmt::format("the picture has {} bytes for {}x{} pixels", rgba.size(),
                                      image_width, image_height));
  }
  std::int64_t left = std::numeric_limits<std::int64_t>::max(), top = left;
  std::int64_t right = std::numeric_limits<std::int64_t>::min(), bottom = right;
  for (const auto& m : monitors) {
    if (m.width == 0 || m.height == 0) {
      return tl::unexpected(fmt::format("monitor {} has size {}x{}", m.name, m.width, m.height));
    }
    left = std::min<std::int64_t>(left, m.x);
    top = std::min<std::int64_t>(top, m.y);
    right = std::max<std::int64_t>(right, std::int64_t{m.x} + m.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{m.y} + m.height);
  }
  const double sx = static_cast<double>(image_width) / static_cast<double>(right - left);
  const double sy = static_cast<double>(image_height) / static_cast<double>(bottom - top);
  // Both axes name one scale; a picture of other monitors shows as a difference.
  if (std::abs(sx - sy) * static_cast<double>(std::max(right - left, bottom - top)) > 1.0) {
    return tl::unexpected(fmt::format("a picture of {}x{} does not fit monitors over {}x{}",
                                      image_width, image_height, right - left, bottom - top));
  }
  const auto edge = [](std::int64_t at, std::int64_t origin, double scale, std::uint32_t limit) {
    const double v = std::round(static_cast<double>(at - origin) * scale);
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
  };

  std::vector<MonitorShot> shots;
  for (const auto& m : monitors) {
    const std::uint32_t x0 = edge(m.x, left, sx, image_width);
    const std::uint32_t x1 = edge(std::int64_t{m.x} + m.width, left, sx, image_width);
    const std::uint32_t y0 = edge(m.y, top, sy, image_height);
    const std::uint32_t y1 = edge(std::int64_t{m.y} + m.height, top, sy, image_height);
    if (x1 <= x0 || y1 <= y0) {
      return tl::unexpected(fmt::format("monitor {} has no pixels in the picture", m.name));
    }
    MonitorShot shot{m.name, m.x, m.y, m.width, m.height, x1 - x0, y1 - y0, {}};
    shot.rgba.resize(std::size_t{shot.image_width} * shot.image_height * 4);
    const std::size_t row = std::size_t{shot.image_width} * 4;
    for (std::uint32_t r = 0; r < shot.image_height; ++r) {
      std::memcpy(shot.rgba.data() + r * row,
                  rgba.data() + ((std::size_t{y0} + r) * image_width + x0) * 4, row);
    }
    shots.push_back(std::move(shot));
  }
  return shots;
}

}  // namespace quorvel::screen_capture
