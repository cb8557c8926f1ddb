/*
 * Takes one capture through its phases, moving between the coroutine, the host's main thread and
 * the blocking pool. capture_region_flow claims busy, hides the main window and hands over to
 * run_capture, which waits on two oneshot channels whose senders sit in the CaptureState, where
 * the overlays' reports reach them. CaptureSession lives in the outer coroutine's frame, so its
 * destructor also cleans up when that frame is destroyed in mid-wait.
 */
#include "screen_capture/capture_flow.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"

namespace quorvel::screen_capture {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// with_cause adds the cause in parentheses: the cause "no more windows" ends this message with
// "(no more windows)".
constexpr std::string_view kOverlayFailed = "캡처 화면을 띄우지 못했습니다.";
constexpr std::string_view kOverlayNotReady = "캡처 화면을 띄우지 못했습니다. 다시 시도해 주세요.";
constexpr std::string_view kSaveFailed = "캡처를 저장하지 못했습니다.";

// Runs a copy of `work` on the host's main thread and resumes with its value; none when the loop
// dropped the job unrun. g++ 12 may destroy a temporary of a co_await expression twice: callers
// pass named closures, and blocking jobs capture by reference only.
template <class R, class F>
runtime::Task<std::optional<R>> on_main(WindowHost& host, const F& work) {
  auto channel = runtime::oneshot<R>();
  // Shared because the job becomes a std::function, whose target must be copyable.
  auto sender = std::make_shared<runtime::OneShotSender<R>>(std::move(channel.first));
  host.post([sender, work]() mutable { sender->send(work()); });
  // Leaves the job as the only owner of the sender, so a job dropped unrun ends the receive below
  // instead of leaving it waiting.
  sender.reset();
  std::optional<R> value = co_await channel.second.receive();
  co_return value;
}

void place_on_monitor(WindowHost& host, const std::string& label, const MonitorShot& shot) {
  host.set_position(label, shot.x, shot.y);
  host.set_size(label, static_cast<int>(shot.width), static_cast<int>(shot.height));
}

// Held from the claim of busy to the end of the flow, also when the flow is abandoned half-way:
// clears the pending capture and busy, and brings back a main window that is still hidden.
class CaptureSession {
 public:
  CaptureSession(std::shared_ptr<CaptureState> state, std::shared_ptr<WindowHost> host)
      : state_(std::move(state)), host_(std::move(host)) {}
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  // A destructor cannot co_await, so the restore is posted and not waited for; the job holds its
  // own reference to the host because the session may be gone when it runs.
  ~CaptureSession() {
    if (main_hidden_) {
      host_->post([host = host_] { restore_main(*host); });
    }
    // Must come before busy is released: the next flow may call begin() as soon as it can claim
    // busy, and a late end() would clear that flow's capture.
    state_->end();
    state_->busy.store(false);
  }

  // Makes window calls, so it has to run inside a job on the host's main thread.
  static void restore_main(WindowHost& host) {
    const std::string main(kMainLabel);
    host.show(main);
    host.unminimize(main);
    host.focus(main);
  }

  void set_main_hidden(bool hidden) { main_hidden_ = hidden; }
  bool main_hidden() const { return main_hidden_; }

 private:
  std::shared_ptr<CaptureState> state_;
  std::shared_ptr<WindowHost> host_;
  bool main_hidden_ = false;
};

// Can hold a partial success: if the second of two overlays fails, `built` still names the first
// one beside the error, so that it gets destroyed.
struct BuildReport {
  std::vector<std::string> built;  // in order
  std::optional<std::string> error;
};

// Steps from the pictures to the saved file; the main window is already out of the way.
runtime::Task<Result<std::optional<CaptureResult>>> run_capture(
    std::shared_ptr<CaptureState> state, std::shared_ptr<WindowHost> host,
    runtime::Handle runtime, FlowTimings timings) {
  auto screen = state->screen;
  auto taken = co_await runtime.blocking([&] { return screen->capture_monitors(); });
  // Failures come in layers: the blocking call itself, then the source's own AppError, which is
  // passed on unchanged, then an empty list.
  if (!taken) co_return fail(ErrorCode::screen, with_cause(kShotFailed, taken.error()));
  if (!*taken) co_return fail(taken->error());
  if ((*taken)->empty()) co_return fail(ErrorCode::screen, std::string(kNoMonitor));

  std::vector<ShotPtr> shots;
  for (auto& shot : **taken) shots.push_back(std::make_shared<const MonitorShot>(std::move(shot)));
  // Gives each capture its own labels: number 0 with two monitors makes capture-overlay-0-0 and
  // capture-overlay-0-1.
  const std::uint64_t seq = state->next_seq.fetch_add(1);
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < shots.size(); ++i) labels.push_back(overlay_label(seq, i));

  auto ready = runtime::oneshot<std::monostate>();
  auto result = runtime::oneshot<OverlayOutcome>();
  // Has to precede the build, since a page may report as soon as its window exists. Labels, shots
  // and flags share one index per monitor.
  state->begin(PendingCapture{std::move(ready.first), std::move(result.first), labels, shots,
                              std::vector<bool>(shots.size(), false)});
  auto& ready_rx = ready.second;
  auto& result_rx = result.second;

  // Overlays, built hidden and placed; each one's end cancels the capture it belongs to.
  const auto build = [host, state, labels, shots] {
    BuildReport r;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      auto built = host->build_overlay(
          {labels[i], std::string(kOverlayTitle), std::string(kOverlayUrl)});
      if (!built) {
        r.error = built.error();
        break;
      }
      place_on_monitor(*host, labels[i], *shots[i]);
      host->on_destroyed(labels[i], [state, label = labels[i]] { state->overlay_destroyed(label); });
      r.built.push_back(labels[i]);
    }
    return r;
  };
  auto report = co_await on_main<BuildReport>(*host, build);
  // The job was dropped unrun, so no overlay exists and `built` stays empty.
  if (!report) report = BuildReport{{}, "the main loop has ended"};

  std::optional<AppError> failure;
  std::optional<OverlayOutcome> outcome;
  if (report->error) {
    failure = AppError{ErrorCode::screen, with_cause(kOverlayFailed, *report->error)};
  } else {
    const auto deadline = runtime::Clock::now() + timings.ready_limit;
    // The race only waits; values are taken afterwards with try_receive, so a losing branch cannot
    // swallow one. The deadline covers all overlays together.
    co_await (ready_rx.wait_ready() || result_rx.wait_ready() || runtime::sleep_until(deadline));
    // An outcome first: overlays about to go are never shown.
    if (result_rx.is_settled()) {
      // A channel that settled without a value counts as a cancel.
      outcome = result_rx.try_receive().value_or(OverlayOutcome(Cancelled{}));
    } else if (!ready_rx.is_settled() || !ready_rx.try_receive()) {
      failure = AppError{ErrorCode::screen, std::string(kOverlayNotReady)};
    }
  }

  if (!failure && !outcome) {
    const auto show = [host, labels, shots] {
      std::vector<MonitorRect> rects;
      for (std::size_t i = 0; i < labels.size(); ++i) {
        place_on_monitor(*host, labels[i], *shots[i]);
        host->show(labels[i]);
        // Placed again because a window manager may choose its own position when a window is
        // mapped.
        place_on_monitor(*host, labels[i], *shots[i]);
        host->set_always_on_top(labels[i], true);
        rects.push_back({shots[i]->x, shots[i]->y, shots[i]->width, shots[i]->height});
      }
      // The overlay under the cursor gets the focus; the first one does if the cursor is unknown
      // or on no monitor.
      std::size_t index = 0;
      if (auto cursor = host->cursor_position()) {
        index = monitor_at_point(rects, cursor->first, cursor->second).value_or(0);
      }
      if (index < labels.size()) host->focus(labels[index]);
      return true;
    };
    co_await on_main<bool>(*host, show);
    // Has no time limit: the user may take as long as they like.
    std::optional<OverlayOutcome> got = co_await result_rx.receive();
    outcome = got.value_or(OverlayOutcome(Cancelled{}));
  }

  // The overlays go before the pending capture, so that their reports find nothing to change.
  const auto destroy = [host, built = report->built] {
    for (const auto& label : built) host->destroy(label);
    return true;
  };
  co_await on_main<bool>(*host, destroy);
  // ~CaptureSession calls this again, for flows that are destroyed before getting here.
  state->end();

  if (failure) co_return fail(*failure);
  // With no failure, `outcome` is set by now, either by the race or by the wait after showing.
  const auto* selected = std::get_if<Selected>(&*outcome);
  if (!selected) co_return std::optional<CaptureResult>();
  auto shot = shots[selected->index];
  const auto region = selected->region;
  const auto data_dir = state->data_dir;
  auto saved =
      co_await runtime.blocking([&] { return save_capture_png(data_dir, *shot, region); });
  if (!saved) co_return fail(ErrorCode::screen, with_cause(kSaveFailed, saved.error()));
  if (!*saved) co_return fail(saved->error());
  co_return std::optional<CaptureResult>(std::move(**saved));
}

}  // namespace

runtime::Task<Result<std::optional<CaptureResult>>> capture_region_flow(
    std::shared_ptr<CaptureState> state, std::shared_ptr<WindowHost> host,
    runtime::Handle runtime, FlowTimings timings) {
  // The exchange tests and claims in one step, so only one of two simultaneous calls gets through.
  // The refusal must return before the session exists, or its destructor would release the first
  // flow's claim.
  if (state->busy.exchange(true)) co_return fail(ErrorCode::busy, std::string(kBusy));
  CaptureSession session(state, host);

  const auto hide = [host] {
    const std::string main(kMainLabel);
    if (!host->exists(main)) return false;
    host->hide(main);
    return true;
  };
  auto hidden = co_await on_main<bool>(*host, hide);
  // False for a dropped job or a missing main window; then there is neither a wait nor a restore.
  session.set_main_hidden(hidden.value_or(false));
  if (session.main_hidden()) co_await runtime::sleep_for(timings.main_hide_wait);

  auto answer = co_await run_capture(state, host, runtime, timings);

  if (session.main_hidden()) {
    const auto restore = [host] {
      CaptureSession::restore_main(*host);
      return true;
    };
    co_await on_main<bool>(*host, restore);
    // Cleared only after the restore has run, so a flow abandoned during that wait still restores
    // through the destructor.
    session.set_main_hidden(false);
  }
  co_return answer;
}

}  // namespace quorvel::screen_capture
