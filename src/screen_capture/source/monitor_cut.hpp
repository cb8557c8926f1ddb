#pragma once
// Cutting one picture of the whole desktop into one picture per monitor. Pure; any thread.
//
// The desktop's screenshot service (on Wayland) gives one picture of the bounding box of every
// monitor, at a resolution of its own: with a scaled monitor it is larger than the monitors'
// rectangles. The rectangles say where each monitor lies on the desktop; the picture is mapped
// onto their bounding box, one scale per axis.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "screen_capture/monitor_shot.hpp"

namespace quorvel::screen_capture {

// One shot per monitor, in the order given: x, y, width and height are the monitor's, the
// picture is its part of `rgba` (image_width × image_height R, G, B, A rows), its edges rounded
// to the nearest pixel. A monitor with fewer pixels of its own than its part has (the desktop's
// picture is at the highest scale of all monitors) gets its part shrunk to them, each pixel the
// mean of the part's pixels it covers. Refuses an empty list, a monitor without area, a picture without pixels
// or shorter than its size says, and a picture whose two axes are scaled differently by more
// than a pixel's worth (it is not a picture of these monitors).
tl::expected<std::vector<MonitorShot>, std::string> cut_per_monitor(
    std::span<const std::uint8_t> rgba, std::uint32_t image_width, std::uint32_t image_height,
    const std::vector<MonitorPlace>& monitors);

}  // namespace quorvel::screen_capture
