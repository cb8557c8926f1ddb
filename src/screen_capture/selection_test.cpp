/*
 * Checks the two geometry functions with tables of named cases, whose names are printed on a
 * mismatch. The rectangle cases cover scaling, rounding, clamping and unusable numbers; the point
 * cases cover edges, gaps between monitors and the empty list.
 */
#include "screen_capture/selection.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::screen_capture {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct SelectionCase {
  const char* name;
  Selection selection;
  std::uint32_t iw, ih;
  std::optional<PixelRegion> expected;  // none: too small
};

TEST(SelectionToPhysical, ScalesRoundsOutwardsClampsAndRefusesBelowTwoPixels) {
  // In the first row y runs from 20.6 to 40.1, doubles to 41.2 and 80.2, and widens to 41 to 81,
  // so the height is 40. Swapping the corners must give the same region. The row left of the
  // picture clamps to 0 on both sides and so has no width.
  const SelectionCase cases[] = {
      {"scale 2, rounded outwards", {10.3, 20.6, 30.2, 40.1, 1280, 720}, 2560, 1440,
       PixelRegion{20, 41, 41, 40}},
      {"reversed corners", {30.2, 40.1, 10.3, 20.6, 1280, 720}, 2560, 1440,
       PixelRegion{20, 41, 41, 40}},
      {"past the viewport is clamped", {1900, 1000, 2500, 1500, 1920, 1080}, 1920, 1080,
       PixelRegion{1900, 1000, 20, 80}},
      {"wholly left of the picture", {-50, 10, -10, 40, 1920, 1080}, 1920, 1080, std::nullopt},
      {"one pixel wide", {10, 10, 11, 40, 1920, 1080}, 1920, 1080, std::nullopt},
      {"two pixels wide", {10, 10, 12, 40, 1920, 1080}, 1920, 1080, PixelRegion{10, 10, 2, 30}},
      {"viewport width 0", {10, 10, 50, 40, 0, 1080}, 1920, 1080, std::nullopt},
      {"negative viewport", {10, 10, 50, 40, -1920, 1080}, 1920, 1080, std::nullopt},
      {"NaN corner", {kNan, 10, 50, 40, 1920, 1080}, 1920, 1080, std::nullopt},
      {"infinite corner", {10, 10, kInf, 40, 1920, 1080}, 1920, 1080, std::nullopt},
      {"huge corners clamp before conversion", {-1e300, -1e300, 1e300, 1e300, 1920, 1080}, 1920,
       1080, PixelRegion{0, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    auto region = selection_to_physical(c.selection, c.iw, c.ih);
    if (c.expected) {
      // Asserted before the dereference below; the case name tells which row stopped the test.
      ASSERT_TRUE(region) << c.name;
      EXPECT_EQ(*region, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(region) << c.name;
      EXPECT_EQ(region.error(), kSelectionTooSmall) << c.name;
    }
  }
}

TEST(MonitorAtPoint, InsideFirstThenNearestEarlierOnTies) {
  const std::vector<MonitorRect> two = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  // A gap of 100 lies between these two, so x = 150 is 50 away from either and forces a tie.
  const std::vector<MonitorRect> stacked = {{0, 0, 100, 100}, {200, 0, 100, 100}};
  struct Case {
    const char* name;
    // Points at the vectors declared around the table, which must outlive it.
    const std::vector<MonitorRect>* monitors;
    double x, y;
    std::optional<std::size_t> expected;
  };
  const std::vector<MonitorRect> none;
  const std::vector<MonitorRect> one = {{100, 100, 10, 10}};
  // Point (3000, 1500) is 420 below the second monitor, while the first is also 1080 away
  // sideways. Point (1920, 540) lies on the shared edge, which is outside the first because right
  // edges are exclusive.
  const Case cases[] = {
      {"inside the second", &two, 2000, 500, 1},
      {"the right edge line belongs to the neighbour", &two, 1920, 540, 1},
      {"below both: the nearer", &two, 3000, 1500, 1},
      {"diagonal outside the first", &two, -10, -10, 0},
      {"a tie keeps the earlier", &stacked, 150, 50, 0},
      {"one monitor, anywhere", &one, -500, 9000, 0},
      {"empty list", &none, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitor_at_point(*c.monitors, c.x, c.y), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::screen_capture
