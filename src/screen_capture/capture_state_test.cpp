/*
 * Drives CaptureState through its public methods and watches the receiving ends of the two
 * channels, as the flow would. The Pending fixture starts a capture with two overlays of different
 * sizes and keeps both receivers. The tests then check when each channel settles, with what value,
 * and that labels from outside the pending capture have no effect.
 */
#include "screen_capture/capture_state.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::screen_capture {
namespace {

// The picture has the same size as its monitor, and its buffer holds the full w × h × 4 bytes.
ShotPtr shot_of(std::uint32_t w, std::uint32_t h) {
  auto shot = std::make_shared<MonitorShot>();
  shot->width = shot->image_width = w;
  shot->height = shot->image_height = h;
  shot->rgba.assign(std::size_t(w) * h * 4, 7);
  return shot;
}

// A state with one pending capture of two overlays, and its receiving ends.
struct Pending {
  CaptureState state{"/nonexistent", nullptr};
  std::optional<runtime::OneShotReceiver<std::monostate>> ready_rx;
  std::optional<runtime::OneShotReceiver<OverlayOutcome>> result_rx;

  // The receivers are kept in the fixture while the senders move into the state, so a channel
  // settles only through what the state does. The sequence number becomes part of both labels,
  // which lets a test choose labels of an earlier capture.
  explicit Pending(std::uint64_t seq = 4) {
    auto ready = runtime::oneshot<std::monostate>();
    auto result = runtime::oneshot<OverlayOutcome>();
    ready_rx.emplace(std::move(ready.second));
    result_rx.emplace(std::move(result.second));
    state.begin({std::move(ready.first), std::move(result.first),
                 {overlay_label(seq, 0), overlay_label(seq, 1)},
                 {shot_of(1920, 1080), shot_of(2560, 1440)},
                 {false, false}});
  }
};

// A drag from (10, 10) to (110, 60) in a page of 1280 × 720. On the 2560 × 1440 picture the scale
// is 2, giving 20, 20, 200, 100; on the 1920 × 1080 one it is 1.5, giving 15, 15, 150, 75.
const Selection kDrag{10, 10, 110, 60, 1280, 720};

TEST(CaptureState, ReadyWakesTheFlowOnceWhenTheLastOverlayReports) {
  Pending p;
  EXPECT_TRUE(p.state.overlay_ready("capture-overlay-4-0"));
  EXPECT_TRUE(p.state.overlay_ready("capture-overlay-4-0"));  // again: no effect
  EXPECT_FALSE(p.ready_rx->is_settled());
  EXPECT_TRUE(p.state.overlay_ready("capture-overlay-4-1"));
  EXPECT_TRUE(p.ready_rx->try_receive().has_value());
  // The sender has been used by now, and a further report must still succeed.
  EXPECT_TRUE(p.state.overlay_ready("capture-overlay-4-1"));
}

TEST(CaptureState, ReadyFromManyThreadsSignalsOnce) {
  Pending p;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Four threads report for each of the two overlays, so the last missing report may come from
    // any of them.
    threads.emplace_back([&, i] { (void)p.state.overlay_ready(overlay_label(4, i % 2)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(p.ready_rx->try_receive().has_value());
  // The one value was taken by the line above, so a second receive finds nothing.
  EXPECT_FALSE(p.ready_rx->try_receive().has_value());
}

TEST(CaptureState, UnknownOrEarlierLabelsFindNoCapture) {
  Pending p(5);
  // An earlier sequence number, another window, an index past the last overlay, a different letter
  // case and an empty label: the match is exact, so each of them fails.
  for (const char* label : {"capture-overlay-4-0", "main", "capture-overlay-5-2",
                            "Capture-overlay-5-0", ""}) {
    EXPECT_EQ(p.state.overlay_ready(label).error(), kNoCapture) << label;
    EXPECT_EQ(p.state.overlay_finish(label, std::nullopt).error(), kNoCapture) << label;
    EXPECT_EQ(p.state.shot_for_label(label), nullptr) << label;
  }
  p.state.end();
  EXPECT_EQ(p.state.overlay_ready("capture-overlay-5-0").error(), kNoCapture);
  EXPECT_EQ(p.state.shot_for_label("capture-overlay-5-0"), nullptr);
}

TEST(CaptureState, FinishConvertsInTheOverlaysOwnPictureAndTheFirstOutcomeCounts) {
  Pending p;
  EXPECT_TRUE(p.state.overlay_finish("capture-overlay-4-1", kDrag));
  EXPECT_TRUE(p.state.overlay_finish("capture-overlay-4-0", std::nullopt));  // answers, no effect
  auto outcome = p.result_rx->try_receive();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, OverlayOutcome(Selected{1, PixelRegion{20, 20, 200, 100}}));
}

TEST(CaptureState, ATooSmallSelectionLeavesTheCapturePendingForAnotherTry) {
  Pending p;
  // The drag is 0.4 units wide, which is 0.6 pixels at the scale of 1.5, while its height is
  // ample; the width alone makes it too small.
  const Selection tiny{10, 10, 10.4, 60, 1280, 720};
  EXPECT_EQ(p.state.overlay_finish("capture-overlay-4-0", tiny).error(), kSelectionTooSmall);
  EXPECT_FALSE(p.result_rx->is_settled());
  EXPECT_TRUE(p.state.overlay_finish("capture-overlay-4-0", kDrag));
  auto outcome = p.result_rx->try_receive();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, OverlayOutcome(Selected{0, PixelRegion{15, 15, 150, 75}}));
}

TEST(CaptureState, ADestroyedOverlayCancelsOnlyItsOwnCapture) {
  Pending p(9);
  p.state.overlay_destroyed("capture-overlay-8-0");  // a late report of an earlier capture
  p.state.overlay_destroyed("main");
  EXPECT_FALSE(p.result_rx->is_settled());
  // Either overlay is enough to cancel; the other one need not be destroyed.
  p.state.overlay_destroyed("capture-overlay-9-1");
  auto outcome = p.result_rx->try_receive();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, OverlayOutcome(Cancelled{}));
}

TEST(CaptureState, EndingTheCaptureClosesBothChannels) {
  Pending p;
  EXPECT_NE(p.state.shot_for_label("capture-overlay-4-1"), nullptr);
  EXPECT_EQ(p.state.shot_for_label("capture-overlay-4-1")->image_width, 2560u);
  p.state.end();
  EXPECT_TRUE(p.ready_rx->is_settled());
  // Settled without a value is how the receiver sees a sender that was dropped unused.
  EXPECT_FALSE(p.ready_rx->try_receive().has_value());
  EXPECT_TRUE(p.result_rx->is_settled());
  EXPECT_FALSE(p.result_rx->try_receive().has_value());
}

}  // namespace
}  // namespace quorvel::screen_capture
