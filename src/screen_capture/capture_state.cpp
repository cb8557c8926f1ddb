/*
 * Guards the one pending capture and passes what its overlays report on to the waiting flow. begin
 * installs a capture with its two senders. Calls from overlay windows are then matched by label to
 * a position that indexes labels, shots and ready alike. Each sender is moved out and reset when
 * used, so the flow hears of readiness at most once and of an outcome at most once per capture.
 */
#include "screen_capture/capture_state.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::screen_capture {

std::string overlay_label(std::uint64_t seq, std::size_t index) {
  return fmt::format("capture-overlay-{}-{}", seq, index);
}

void CaptureState::begin(PendingCapture pending) {
  // Declared before the lock guard, so it is destroyed after the mutex is released; swapping the
  // two lines would run the old capture's destructors under the lock.
  std::optional<PendingCapture> old;  // dropped outside the lock
  std::lock_guard lock(mutex_);
  old = std::exchange(pending_, std::move(pending));
}

void CaptureState::end() {
  std::optional<PendingCapture> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(pending_, std::nullopt);
}

bool CaptureState::has_pending() const {
  std::lock_guard lock(mutex_);
  return pending_.has_value();
}

std::optional<std::size_t> CaptureState::index_of(std::string_view label) const {
  if (!pending_) return std::nullopt;
  auto it = std::find(pending_->labels.begin(), pending_->labels.end(), label);
  if (it == pending_->labels.end()) return std::nullopt;
  return static_cast<std::size_t>(it - pending_->labels.begin());
}

ShotPtr CaptureState::shot_for_label(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto i = index_of(label);
  return i ? pending_->shots[*i] : nullptr;
}

tl::expected<void, std::string_view> CaptureState::overlay_ready(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto i = index_of(label);
  if (!i) return tl::unexpected(kNoCapture);
  // Repeated calls from one overlay are harmless: with two overlays, the first reporting twice
  // gives {true, false} and wakes nobody until the second reports.
  pending_->ready[*i] = true;
  const bool all = std::all_of(pending_->ready.begin(), pending_->ready.end(),
                               [](bool r) { return r; });
  if (all && pending_->ready_tx) {
    auto tx = std::move(*pending_->ready_tx);
    pending_->ready_tx.reset();
    tx.send(std::monostate{});
  }
  return {};
}

tl::expected<void, std::string_view> CaptureState::overlay_finish(
    std::string_view label, const std::optional<Selection>& selection) {
  std::lock_guard lock(mutex_);
  auto i = index_of(label);
  if (!i) return tl::unexpected(kNoCapture);
  OverlayOutcome outcome = Cancelled{};
  if (selection) {
    const auto& shot = *pending_->shots[*i];
    auto region = selection_to_physical(*selection, shot.image_width, shot.image_height);
    // Returns before result_tx is touched, so the overlay can still finish with another selection
    // or cancel.
    if (!region) return tl::unexpected(region.error());
    outcome = Selected{*i, *region};
  }
  if (pending_->result_tx) {
    auto tx = std::move(*pending_->result_tx);
    pending_->result_tx.reset();
    tx.send(outcome);
  }
  return {};
}

void CaptureState::overlay_destroyed(std::string_view label) {
  std::lock_guard lock(mutex_);
  // Once an outcome has been sent result_tx is empty, so closing the overlays afterwards cannot
  // turn a selection into a cancellation.
  if (!index_of(label) || !pending_->result_tx) return;
  auto tx = std::move(*pending_->result_tx);
  pending_->result_tx.reset();
  tx.send(Cancelled{});
}

void CaptureState::monitors_changed(std::string_view label) { overlay_destroyed(label); }

}  // namespace quorvel::screen_capture
