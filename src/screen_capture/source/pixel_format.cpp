/*
 * Checks that the X server's pixel layout is one it can read, works out where each colour byte
 * sits, then copies the rows into tightly packed R, G, B, A.
 */
#include "screen_capture/source/pixel_format.hpp"

#include <bit>

#include <fmt/format.h>

namespace quorvel::screen_capture {
namespace {

// Accepts only a whole byte among the lower three, which keeps the shift computed later within 0
// to 2.
bool byte_channel(std::uint32_t mask) {
  return mask == 0xff0000u || mask == 0x00ff00u || mask == 0x0000ffu;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> to_rgba(std::span<const std::uint8_t> data,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             const XPixelFormat& f) {
  // The three masks together must cover 0xffffff; since each is one byte, this also proves that no
  // two are the same.
  if (f.bits_per_pixel != 32 || !byte_channel(f.red_mask) || !byte_channel(f.green_mask) ||
      !byte_channel(f.blue_mask) || (f.red_mask | f.green_mask | f.blue_mask) != 0xffffffu) {
    return tl::unexpected(fmt::format("unsupported pixel format: depth {}, {} bits per pixel",
                                      f.depth, f.bits_per_pixel));
  }
  // A pad of 0 is read as 32, which also avoids dividing by zero below.
  const std::size_t pad = f.scanline_pad ? f.scanline_pad : 32;
  // Rounds the row's bits up to a multiple of the pad, then turns them into bytes: 3 pixels are 96
  // bits, which a pad of 64 raises to 128, or 16 bytes.
  const std::size_t stride = (std::size_t(width) * 32 + pad - 1) / pad * pad / 8;
  // Must precede the copying loops, which read without further checks. Surplus bytes are accepted.
  if (data.size() < stride * height) {
    return tl::unexpected(fmt::format("short image: {} bytes for {}x{}", data.size(), width,
                                      height));
  }
  // Byte index within a pixel of the channel with this mask.
  auto index = [&](std::uint32_t mask) {
    const int shift = std::countr_zero(mask) / 8;  // 0, 1 or 2, counted from the low byte
    // Mask 0xff0000 has shift 2, so its byte is number 2 with the low byte first and number 1 with
    // the high byte first.
    return f.msb_first ? 3 - shift : shift;
  };
  const int r = index(f.red_mask), g = index(f.green_mask), b = index(f.blue_mask);
  std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Input rows start a stride apart, output rows directly after one another, so row padding is
    // left behind.
    const std::uint8_t* in = data.data() + y * stride;
    std::uint8_t* o = out.data() + std::size_t(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, in += 4, o += 4) {
      o[0] = in[r];
      o[1] = in[g];
      o[2] = in[b];
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace quorvel::screen_capture
