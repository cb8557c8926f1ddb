#pragma once
// CaptureState: the shared state of screen capture, registered once by set-up and received by the
// three capture commands as "capture". It holds the capture in progress (PendingCapture) behind
// one mutex, which the flow, the overlay commands, the capture scheme and the overlay windows'
// destroyed handler take, never across a wait.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "lib/command_args.hpp"
#include "runtime/oneshot.hpp"
#include "screen_capture/monitor_shot.hpp"
#include "screen_capture/selection.hpp"

namespace quorvel::screen_capture {

struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Selected {
  std::size_t index = 0;  // the overlay's position in labels and shots
  PixelRegion region;     // in that overlay's picture
  friend bool operator==(const Selected&, const Selected&) = default;
};
// What happened on the overlays; at most one reaches the flow.
using OverlayOutcome = std::variant<Cancelled, Selected>;

// The capture in progress. labels, shots and ready have one entry per monitor, in the order the
// source returned the pictures. Dropping it drops the senders, which the flow sees as closed.
struct PendingCapture {
  std::optional<runtime::OneShotSender<std::monostate>> ready_tx;
  std::optional<runtime::OneShotSender<OverlayOutcome>> result_tx;
  std::vector<std::string> labels;
  std::vector<ShotPtr> shots;
  std::vector<bool> ready;
};

inline constexpr std::string_view kNoCapture = "진행 중인 화면 캡처가 없습니다.";

// "capture-overlay-{seq}-{index}".
std::string overlay_label(std::uint64_t seq, std::size_t index);

class CaptureState {
 public:
  CaptureState(std::filesystem::path data_dir, ScreenSourcePtr screen)
      : data_dir(std::move(data_dir)), screen(std::move(screen)) {}

  const std::filesystem::path data_dir;  // captures go to its "captures"
  const ScreenSourcePtr screen;
  std::atomic<std::uint64_t> next_seq{0};
  std::atomic<bool> busy{false};  // true while one capture_region runs

  // Replaces whatever is pending.
  void begin(PendingCapture pending);
  // Sets the pending capture to none.
  void end();
  bool has_pending() const;

  // The picture of the overlay labelled `label` (exact match), or null when no capture is pending
  // or the label is not one of its overlays.
  ShotPtr shot_for_label(std::string_view label) const;

  // capture_overlay_ready of the window `label`: marks it ready; the last one wakes the flow.
  // Fails with kNoCapture.
  tl::expected<void, std::string_view> overlay_ready(std::string_view label);
  // capture_overlay_finish of the window `label`: none cancels, a selection is converted to the
  // overlay's picture and selects. The first outcome counts; later ones change nothing. Fails
  // with kNoCapture or kSelectionTooSmall, leaving the pending capture as it was.
  tl::expected<void, std::string_view> overlay_finish(std::string_view label,
                                                      const std::optional<Selection>& selection);
  // An overlay window was destroyed: cancels the pending capture when the window is one of its
  // overlays. A window of an earlier capture changes nothing.
  void overlay_destroyed(std::string_view label);
  // The monitors changed under the overlays of the capture that has the overlay `label`: the
  // pictures no longer match the screen, so that capture is cancelled. Changes nothing for an
  // earlier capture.
  void monitors_changed(std::string_view label);

 private:
  // The position of `label` in the pending capture; mutex_ held.
  std::optional<std::size_t> index_of(std::string_view label) const;

  mutable std::mutex mutex_;
  std::optional<PendingCapture> pending_;  // guarded by mutex_
};

}  // namespace quorvel::screen_capture
