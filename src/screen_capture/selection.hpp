#pragma once
// The geometry of a capture: a rectangle drawn on an overlay page turned into pixels of that
// overlay's picture, and the monitor under a point. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "lib/command_args.hpp"

namespace quorvel::screen_capture {

// A rectangle in the pixels of one picture, origin at its top-left pixel.
struct PixelRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelRegion&, const PixelRegion&) = default;
};

inline constexpr std::string_view kSelectionTooSmall = "고른 영역이 너무 작습니다. 다시 골라 주세요.";

// Scales the page's rectangle to the picture, rounds outwards (start down, end up), clamps it to
// the picture and keeps it only when it is at least 2 × 2 pixels. Fails with kSelectionTooSmall,
// also for a viewport or corners that give no finite scale.
tl::expected<PixelRegion, std::string_view> selection_to_physical(const Selection& selection,
                                                                  std::uint32_t image_width,
                                                                  std::uint32_t image_height);

// A monitor's rectangle on the virtual desktop, physical pixels.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The first monitor that holds the point (right and bottom edges belong to the neighbour); else
// the only one; else the nearest, the earlier one on a tie. None only for an empty list.
std::optional<std::size_t> monitor_at_point(std::span<const MonitorRect> monitors, double x,
                                            double y);

}  // namespace quorvel::screen_capture
