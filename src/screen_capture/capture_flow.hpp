#pragma once
// capture_region_flow: one region capture from start to end. It steps the main window aside,
// takes a picture of every monitor, opens one hidden overlay per monitor, shows them once every
// overlay page has reported ready, waits for a selection or a cancel, destroys the overlays,
// saves the region and brings the main window back, on every path that hid it. A change of the
// monitors while overlays exist cancels the capture.
//
// Runs as a task on the runtime; the pictures and the PNG are made on the blocking pool and every
// window operation on the host's main thread. Only one runs at a time: a second call fails with
// busy at once and leaves the first alone.

#include <chrono>
#include <memory>
#include <optional>

#include "error/app_error.hpp"
#include "runtime/runtime.hpp"
#include "screen_capture/capture_state.hpp"
#include "screen_capture/save_png.hpp"
#include "screen_capture/window_host.hpp"

namespace quorvel::screen_capture {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kOverlayUrl = "capture://localhost/";
inline constexpr std::string_view kOverlayTitle = "화면 캡처";
inline constexpr std::string_view kBusy =
    "이미 화면 캡처 중입니다. 진행 중인 캡처를 먼저 끝내 주세요.";

struct FlowTimings {
  std::chrono::milliseconds main_hide_wait{300};  // lets the main window leave the screen
  // From the call until every overlay page has reported ready, the time the pictures take not
  // counted: hiding the main window and building the overlays wait for the main loop within it.
  std::chrono::milliseconds ready_limit{15'000};
};

// The saved region, none when the user cancelled, or the failure.
runtime::Task<Result<std::optional<CaptureResult>>> capture_region_flow(
    std::shared_ptr<CaptureState> state, std::shared_ptr<WindowHost> host,
    runtime::Handle runtime, FlowTimings timings = {});

}  // namespace quorvel::screen_capture
