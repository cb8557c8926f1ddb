#pragma once
// The outputs of a Wayland desktop as the compositor tells them: each one's place on the desktop
// (xdg-output's logical place, the units XWayland's monitors have) and its own pixels (its
// current mode). Opens a connection of its own; blocks for two round trips. Any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::screen_capture {

struct OutputPixels {
  std::int32_t x = 0, y = 0;  // logical place on the desktop
  std::uint32_t width = 0, height = 0;
  std::uint32_t pixel_width = 0, pixel_height = 0;  // the output's own pixels, as it is turned
  friend bool operator==(const OutputPixels&, const OutputPixels&) = default;
};

// `display`: the Wayland display's name; empty: $WAYLAND_DISPLAY. Empty when there is no such
// display or its compositor tells no logical places.
std::vector<OutputPixels> wayland_output_pixels(const std::string& display = {});

}  // namespace quorvel::screen_capture
