#pragma once
// Turning the pixels of an X image (Z format) into R, G, B, A rows. Pure; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quorvel::screen_capture {

struct XPixelFormat {
  std::uint8_t depth = 24;
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t scanline_pad = 32;  // bits
  bool msb_first = false;          // the server's image byte order
  std::uint32_t red_mask = 0xff0000;
  std::uint32_t green_mask = 0x00ff00;
  std::uint32_t blue_mask = 0x0000ff;
};

// R, G, B, A rows of `width` × `height` pixels. Alpha is always 255: a 24-bit picture carries
// no alpha, and its pad byte is 0 or junk. Refuses formats other than 32 bits per pixel with
// 8-bit channels, and data shorter than the rows need.
tl::expected<std::vector<std::uint8_t>, std::string> to_rgba(std::span<const std::uint8_t> data,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             const XPixelFormat& format);

}  // namespace quorvel::screen_capture
