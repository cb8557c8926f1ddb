#pragma once
// The icon that every window of the program carries (title bar, task switcher), given as PNG
// files at several sizes; the window manager picks the size it shows.

#include <span>
#include <string>

#include <tl/expected.hpp>

namespace quorvel::desktop {

// Main thread, after GTK is initialised and before the first window is made. Fails with the
// decoder's text when an image cannot be read; nothing is set then.
tl::expected<void, std::string> set_default_window_icons(
    std::span<const std::span<const unsigned char>> pngs);

}  // namespace quorvel::desktop
