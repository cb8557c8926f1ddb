#include "screen_capture/source/monitor_cut.hpp"

#include <gtest/gtest.h>

namespace quorvel::screen_capture {
namespace {

// A picture whose every pixel names its own place: R, G the column, B the row, A 255.
std::vector<std::uint8_t> coordinate_picture(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x & 0xff),
                               static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(y),
                               255});
    }
  }
  return rgba;
}

struct Cut {
  std::uint32_t left, top, width, height;  // in the picture
};

TEST(MonitorCut, EachMonitorGetsItsPartOfTheDesktopPictureAtThePicturesScale) {
  struct Case {
    const char* name;
    std::uint32_t image_width, image_height;
    std::vector<MonitorPlace> monitors;
    std::vector<Cut> cuts;
  };
  const Case cases[] = {
      {"side by side, unscaled", 300, 60,
       {{"A", 0, 0, 100, 60}, {"B", 100, 0, 200, 50}},
       {{0, 0, 100, 60}, {100, 0, 200, 50}}},
      // A scaled monitor makes the whole picture larger than the monitors' rectangles.
      {"picture at twice the size", 600, 120,
       {{"A", 0, 0, 100, 60}, {"B", 100, 0, 200, 50}},
       {{0, 0, 200, 120}, {200, 0, 400, 100}}},
      {"a monitor left of and above the origin", 300, 100,
       {{"A", 0, 0, 200, 60}, {"B", -100, -40, 100, 40}},
       {{100, 40, 200, 60}, {0, 0, 100, 40}}},
      {"an L-shaped desktop", 300, 150,
       {{"A", 0, 0, 100, 50}, {"B", 100, 50, 200, 100}},
       {{0, 0, 100, 50}, {100, 50, 200, 100}}},
      {"a scale of 1.5 rounds each edge", 150, 30,
       {{"A", 0, 0, 33, 20}, {"B", 33, 0, 67, 20}},
       {{0, 0, 50, 30}, {50, 0, 100, 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = coordinate_picture(c.image_width, c.image_height);
    auto shots = cut_per_monitor(picture, c.image_width, c.image_height, c.monitors);
    ASSERT_TRUE(shots) << shots.error();
    ASSERT_EQ(shots->size(), c.cuts.size());
    for (std::size_t i = 0; i < c.cuts.size(); ++i) {
      const auto& shot = (*shots)[i];
      const auto& cut = c.cuts[i];
      const auto& m = c.monitors[i];
      EXPECT_EQ(shot.name, m.name);
      EXPECT_EQ((MonitorPlace{shot.name, shot.x, shot.y, shot.width, shot.height}), m);
      ASSERT_EQ(shot.image_width, cut.width);
      ASSERT_EQ(shot.image_height, cut.height);
      ASSERT_EQ(shot.rgba.size(), std::size_t{cut.width} * cut.height * 4);
      // The first and the last pixel name their places in the picture.
      const auto at = [&](std::size_t p) {
        const std::uint8_t* px = shot.rgba.data() + p * 4;
        return std::pair<std::uint32_t, std::uint32_t>(px[0] | (px[1] << 8), px[2]);
      };
      EXPECT_EQ(at(0), std::pair(cut.left, cut.top));
      EXPECT_EQ(at(std::size_t{cut.width} * cut.height - 1),
                std::pair(cut.left + cut.width - 1, cut.top + cut.height - 1));
    }
  }
}

TEST(MonitorCut, AMonitorWithFewerPixelsOfItsOwnGetsItsPartShrunkByTheMean) {
  // The desktop's picture at scale 2: A (scale 1, one pixel of its own) and B (scale 2) side by
  // side, each 2 x 2 pixels in the picture. Red counts up pixel by pixel; the rest is fixed.
  std::vector<std::uint8_t> picture;
  for (std::uint8_t red : {10, 20, 100, 101, 30, 40, 102, 103}) {
    picture.insert(picture.end(), {red, 7, 9, 255});
  }
  const std::vector<MonitorPlace> monitors = {{"A", 0, 0, 1, 1, 1, 1}, {"B", 1, 0, 1, 1, 2, 2}};
  auto shots = cut_per_monitor(picture, 4, 2, monitors);
  ASSERT_TRUE(shots) << shots.error();
  ASSERT_EQ(shots->size(), 2u);
  const auto& a = (*shots)[0];
  EXPECT_EQ(a.image_width, 1u);
  EXPECT_EQ(a.image_height, 1u);
  EXPECT_EQ(a.rgba, (std::vector<std::uint8_t>{25, 7, 9, 255}));  // (10 + 20 + 30 + 40) / 4
  const auto& b = (*shots)[1];
  EXPECT_EQ(b.image_width, 2u);
  EXPECT_EQ(b.image_height, 2u);
  EXPECT_EQ(b.rgba, (std::vector<std::uint8_t>{100, 7, 9, 255, 101, 7, 9, 255,
                                               102, 7, 9, 255, 103, 7, 9, 255}));
}

TEST(MonitorCut, RefusesWhatIsNoPictureOfTheseMonitors) {
  const std::vector<MonitorPlace> two = {{"A", 0, 0, 100, 50}, {"B", 100, 0, 100, 50}};
  const auto picture = coordinate_picture(200, 50);
  EXPECT_FALSE(cut_per_monitor(picture, 200, 50, {}));
  EXPECT_FALSE(cut_per_monitor(picture, 200, 50, {{"A", 0, 0, 100, 0}, {"B", 0, 0, 100, 50}}));
  EXPECT_FALSE(cut_per_monitor({picture.data(), picture.size() - 4}, 200, 50, two));
  EXPECT_FALSE(cut_per_monitor(picture, 0, 50, two));
  // Twice as wide but not twice as high: some other desktop's picture.
  const auto other = coordinate_picture(400, 50);
  auto refused = cut_per_monitor(other, 400, 50, two);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a picture of 400x50 does not fit monitors over 200x50");
}

}  // namespace
}  // namespace quorvel::screen_capture
