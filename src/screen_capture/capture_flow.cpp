#include "screen_capture/capture_flow.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/log.hpp"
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

// on_main with a limit: none when `work` has not run by `deadline`. The job stays queued then,
// and work posted afterwards runs after it.
template <class R, class F>
runtime::Task<std::optional<R>> on_main_until(WindowHost& host, const F& work,
                                              runtime::Clock::time_point deadline) {
  auto channel = runtime::oneshot<R>();
  auto sender = std::make_shared<runtime::OneShotSender<R>>(std::move(channel.first));
  host.post([sender, work]() mutable { sender->send(work()); });
  sender.reset();
  auto& done = channel.second;
  co_await (done.wait_ready() || runtime::sleep_until(deadline));
  std::optional<R> value = done.try_receive();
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

// Steps from the pictures to the saved file; the main window is already out of the way. Until
// the overlays show, every wait ends by `deadline`, moved on by the time the pictures take (a
// desktop may ask the user first), which is left in `pictures_took`.
runtime::Task<Result<std::optional<CaptureResult>>> run_capture(
    std::shared_ptr<CaptureState> state, std::shared_ptr<WindowHost> host,
    runtime::Handle runtime, runtime::Clock::time_point deadline,
    std::chrono::milliseconds& pictures_took) {
  auto screen = state->screen;
  const auto pictures_start = runtime::Clock::now();
  auto taken = co_await runtime.blocking([&] { return screen->capture_monitors(); });
  pictures_took = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() -
                                                                         pictures_start);
  deadline += pictures_took;
  if (!taken) co_return fail(ErrorCode::screen, with_cause(kShotFailed, taken.error()));
  if (!*taken) co_return fail(taken->error());
  if ((*taken)->empty()) co_return fail(ErrorCode::screen, std::string(kNoMonitor));

  std::vector<ShotPtr> shots;
  for (auto& shot : **taken) shots.push_back(std::make_shared<const MonitorShot>(std::move(shot)));
  const std::uint64_t seq = state->next_seq.fetch_add(1);
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < shots.size(); ++i) labels.push_back(overlay_label(seq, i));

  auto ready = runtime::oneshot<std::monostate>();
  auto result = runtime::oneshot<OverlayOutcome>();
  state->begin(PendingCapture{std::move(ready.first), std::move(result.first), labels, shots,
                              std::vector<bool>(shots.size(), false)});
  auto& ready_rx = ready.second;
  auto& result_rx = result.second;

  // Overlays, built hidden and placed; each one's end cancels the capture it belongs to, and so
  // does a change of the monitors, from the moment the overlays exist: the pictures would no
  // longer match the screen under them.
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
    if (!r.error) {
      host->watch_monitors([state, label = labels.front()] { state->monitors_changed(label); });
    }
    return r;
  };
  // Destroys every overlay by label, also one built after the flow stopped waiting for the
  // build: it is queued behind the build.
  const auto destroy = [host, labels] {
    host->release_keyboard();
    host->unwatch_monitors();
    for (const auto& label : labels) host->destroy(label);
    return true;
  };

  std::optional<AppError> failure;
  std::optional<OverlayOutcome> outcome;
  auto report = co_await on_main_until<BuildReport>(*host, build, deadline);
  if (!report) {
    failure = AppError{ErrorCode::screen, std::string(kOverlayNotReady)};
  } else if (report->error) {
    failure = AppError{ErrorCode::screen, with_cause(kOverlayFailed, *report->error)};
  } else {
    co_await (ready_rx.wait_ready() || result_rx.wait_ready() || runtime::sleep_until(deadline));
    // An outcome first: overlays about to go are never shown.
    if (result_rx.is_settled()) {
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
        place_on_monitor(*host, labels[i], *shots[i]);
        host->set_always_on_top(labels[i], true);
        rects.push_back({shots[i]->x, shots[i]->y, shots[i]->width, shots[i]->height});
      }
      std::size_t index = 0;
      if (auto cursor = host->cursor_position()) {
        index = monitor_at_point(rects, cursor->first, cursor->second).value_or(0);
      }
      if (index < labels.size()) {
        host->focus(labels[index]);
        host->grab_keyboard(labels[index]);
      }
      return true;
    };
    co_await on_main<bool>(*host, show);
    std::optional<OverlayOutcome> got = co_await result_rx.receive();
    outcome = got.value_or(OverlayOutcome(Cancelled{}));
  }

  // Only a save waits for the overlays to go (the file is written once they are gone); any other
  // end answers at once, whatever the main loop is doing, which destroys them in turn. Their
  // reports then find no pending capture.
  const auto* selected = failure ? nullptr : std::get_if<Selected>(&*outcome);
  if (selected) {
    co_await on_main<bool>(*host, destroy);
  } else {
    host->post(destroy);
  }
  state->end();

  if (failure) co_return fail(*failure);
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
  if (state->busy.exchange(true)) co_return fail(ErrorCode::busy, std::string(kBusy));
  const auto start = runtime::Clock::now();
  // The overlays have this long to show, counted from the call: the steps before them wait for
  // the main loop too, and a loaded machine can hold it up for minutes.
  const auto deadline = start + timings.ready_limit;
  Result<std::optional<CaptureResult>> answer = std::optional<CaptureResult>();
  std::chrono::milliseconds pictures_took{0};
  {
    CaptureSession session(state, host);
    const auto hide = [host] {
      const std::string main(kMainLabel);
      if (!host->exists(main)) return false;
      host->hide(main);
      return true;
    };
    auto hidden = co_await on_main_until<bool>(*host, hide, deadline);
    if (!hidden) {
      // The hide is still queued: the restore posted at the end runs after it.
      session.set_main_hidden(true);
      answer = fail(ErrorCode::screen, std::string(kOverlayNotReady));
    } else {
      session.set_main_hidden(*hidden);
      if (session.main_hidden()) co_await runtime::sleep_for(timings.main_hide_wait);
      answer = co_await run_capture(state, host, runtime, deadline, pictures_took);
    }
    // The session posts the restore of the main window as it ends; the answer does not wait for
    // the main loop to carry it out.
  }
  if (!answer) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        runtime::Clock::now() - start);
    log::warn(log::kScreenCapture, "화면 캡처가 {} ms 만에 실패했습니다 (화면을 찍는 데 {} ms): {}",
              took.count(), pictures_took.count(), answer.error().message);
  }
  co_return answer;
}

}  // namespace quorvel::screen_capture
