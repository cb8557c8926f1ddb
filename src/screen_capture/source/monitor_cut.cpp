#include "screen_capture/source/monitor_cut.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quorvel::screen_capture {
namespace {

// For each pixel of `to`, the pixels of `from` it covers and their shares.
struct Span {
  std::uint32_t first = 0;
  std::vector<double> weights;
};

std::vector<Span> spans(std::uint32_t from, std::uint32_t to) {
  std::vector<Span> out(to);
  const double step = static_cast<double>(from) / to;
  for (std::uint32_t d = 0; d < to; ++d) {
    const double begin = d * step, end = (d + 1) * step;
    auto& span = out[d];
    span.first = static_cast<std::uint32_t>(begin);
    for (std::uint32_t s = span.first; s < from && s < end; ++s) {
      const double cover = std::min<double>(end, s + 1) - std::max<double>(begin, s);
      if (cover > 0) span.weights.push_back(cover / step);
    }
  }
  return out;
}

// The part (x0, y0, width × height) of the picture shrunk to to_width × to_height by the mean.
std::vector<std::uint8_t> shrink(std::span<const std::uint8_t> rgba, std::uint32_t image_width,
                                 std::uint32_t x0, std::uint32_t y0, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t to_width,
                                 std::uint32_t to_height) {
  const auto columns = spans(width, to_width);
  const auto rows = spans(height, to_height);
  // Rows first, then columns.
  std::vector<double> narrow(std::size_t{height} * to_width * 4, 0.0);
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* line = rgba.data() + ((std::size_t{y0} + r) * image_width + x0) * 4;
    double* out = narrow.data() + std::size_t{r} * to_width * 4;
    for (std::uint32_t c = 0; c < to_width; ++c) {
      const auto& span = columns[c];
      for (std::size_t k = 0; k < span.weights.size(); ++k) {
        const std::uint8_t* px = line + (std::size_t{span.first} + k) * 4;
        for (int ch = 0; ch < 4; ++ch) out[c * 4 + ch] += span.weights[k] * px[ch];
      }
    }
  }
  std::vector<std::uint8_t> shrunk(std::size_t{to_width} * to_height * 4);
  for (std::uint32_t r = 0; r < to_height; ++r) {
    const auto& span = rows[r];
    for (std::uint32_t c = 0; c < to_width; ++c) {
      for (int ch = 0; ch < 4; ++ch) {
        double v = 0;
        for (std::size_t k = 0; k < span.weights.size(); ++k) {
          v += span.weights[k] *
               narrow[((std::size_t{span.first} + k) * to_width + c) * 4 + static_cast<std::size_t>(ch)];
        }
        shrunk[(std::size_t{r} * to_width + c) * 4 + static_cast<std::size_t>(ch)] =
            static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
      }
    }
  }
  return shrunk;
}

}  // namespace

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
    const std::uint32_t part_width = x1 - x0, part_height = y1 - y0;
    if (m.pixel_width && m.pixel_height &&
        (m.pixel_width < part_width || m.pixel_height < part_height)) {
      const std::uint32_t w = std::min(m.pixel_width, part_width);
      const std::uint32_t h = std::min(m.pixel_height, part_height);
      shots.push_back({m.name, m.x, m.y, m.width, m.height, w, h,
                       shrink(rgba, image_width, x0, y0, part_width, part_height, w, h)});
      continue;
    }
    MonitorShot shot{m.name, m.x, m.y, m.width, m.height, part_width, part_height, {}};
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
