#pragma once
// The application's icon as PNG files, one per size (16, 24, 32, 48, 64 and 256 pixels square),
// compiled into the program from config/icons. The windows' default icon list.

#include <span>

namespace quorvel::config {

struct WindowIcon {
  int size;  // width and height in pixels
  std::span<const unsigned char> png;
};

// Smallest first.
std::span<const WindowIcon> window_icons();

}  // namespace quorvel::config
