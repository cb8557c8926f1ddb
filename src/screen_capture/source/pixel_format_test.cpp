/*
 * Feeds hand-written pixel bytes to the converter, first in layouts it must accept and then in a
 * format and a length it must refuse.
 */
#include "screen_capture/source/pixel_format.hpp"

#include <gtest/gtest.h>

namespace quorvel::screen_capture {
namespace {

TEST(PixelFormat, ThirtyTwoBitPixelsBecomeOpaqueRgbaInEitherByteOrder) {
  struct Case {
    const char* name;
    XPixelFormat format;
    std::vector<std::uint8_t> data;  // two pixels
    std::vector<std::uint8_t> rgba;
  };
  XPixelFormat msb;
  msb.msb_first = true;
  XPixelFormat bgr_masks;
  bgr_masks.red_mask = 0x0000ff;
  bgr_masks.blue_mask = 0xff0000;
  // Each row encodes the same colours, (1, 2, 3) and (10, 20, 30), in another byte layout, so the
  // expected output is identical throughout.
  const Case cases[] = {
      {"LSB B,G,R,pad 0", {}, {3, 2, 1, 0, 30, 20, 10, 0}, {1, 2, 3, 255, 10, 20, 30, 255}},
      {"LSB with a junk pad byte", {}, {3, 2, 1, 77, 30, 20, 10, 9},
       {1, 2, 3, 255, 10, 20, 30, 255}},
      {"MSB pad,R,G,B", msb, {0, 1, 2, 3, 0, 10, 20, 30}, {1, 2, 3, 255, 10, 20, 30, 255}},
      {"red in the low byte", bgr_masks, {1, 2, 3, 0, 10, 20, 30, 0},
       {1, 2, 3, 255, 10, 20, 30, 255}},
  };
  for (const auto& c : cases) {
    auto rgba = to_rgba(c.data, 2, 1, c.format);
    ASSERT_TRUE(rgba) << c.name << ": " << rgba.error();
    EXPECT_EQ(*rgba, c.rgba) << c.name;
  }
}

TEST(PixelFormat, SixteenBitOrShortDataIsRefused) {
  XPixelFormat rgb565;
  rgb565.depth = 16;
  rgb565.bits_per_pixel = 16;
  rgb565.red_mask = 0xf800;
  rgb565.green_mask = 0x07e0;
  rgb565.blue_mask = 0x001f;
  const std::vector<std::uint8_t> data(16, 0);
  // The 16 bytes would be more than enough for 2 × 2 pixels of 16 bits, so only the format can
  // cause this refusal.
  EXPECT_FALSE(to_rgba(data, 2, 2, rgb565));
  // 2 × 2 pixels of 4 bytes need exactly 16, so 15 is one short and the full buffer below just
  // passes.
  EXPECT_FALSE(to_rgba(std::span(data).first(15), 2, 2, XPixelFormat{}));
  EXPECT_TRUE(to_rgba(data, 2, 2, XPixelFormat{}));
}

}  // namespace
}  // namespace quorvel::screen_capture
