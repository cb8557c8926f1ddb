// Region capture on a 2 × 1920 × 1080 screen: the time from the call to the overlays shown (the
// focus given to the overlay under the pointer ends that step), and from the release of the mouse
// to the answer. Runs under tests/env/with-xvfb.sh with two RandR monitors (see CMakeLists.txt).
// Prints one line per figure and exits non-zero when a target is missed.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "../tests/screen_capture/capture_harness.hpp"
#include "screen_capture/gtk_window_host.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::capture_test;
using Clock = std::chrono::steady_clock;

// The shell's windows, noting when the flow focuses an overlay: the overlays are shown then.
class TimingHost final : public screen_capture::WindowHost {
 public:
  TimingHost(std::weak_ptr<shell::Application> app, std::optional<Clock::time_point>* shown)
      : inner_(std::move(app)), shown_(shown) {}
  bool post(std::function<void()> work) override { return inner_.post(std::move(work)); }
  bool exists(const std::string& l) override { return inner_.exists(l); }
  tl::expected<void, std::string> build_overlay(const screen_capture::OverlaySpec& s) override {
    return inner_.build_overlay(s);
  }
  void on_destroyed(const std::string& l, std::function<void()> f) override {
    inner_.on_destroyed(l, std::move(f));
  }
  void hide(const std::string& l) override { inner_.hide(l); }
  void show(const std::string& l) override { inner_.show(l); }
  void unminimize(const std::string& l) override { inner_.unminimize(l); }
  void focus(const std::string& l) override {
    inner_.focus(l);
    if (l != "main") *shown_ = Clock::now();
  }
  void set_always_on_top(const std::string& l, bool on) override { inner_.set_always_on_top(l, on); }
  void grab_keyboard(const std::string& l) override { inner_.grab_keyboard(l); }
  void release_keyboard() override { inner_.release_keyboard(); }
  void set_position(const std::string& l, int x, int y) override { inner_.set_position(l, x, y); }
  void set_size(const std::string& l, int w, int h) override { inner_.set_size(l, w, h); }
  void destroy(const std::string& l) override { inner_.destroy(l); }
  std::optional<std::pair<double, double>> cursor_position() override {
    return inner_.cursor_position();
  }
  void watch_monitors(std::function<void()> changed) override {
    inner_.watch_monitors(std::move(changed));
  }
  void unwatch_monitors() override { inner_.unwatch_monitors(); }

 private:
  screen_capture::GtkWindowHost inner_;
  std::optional<Clock::time_point>* shown_;
};

double median_ms(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::milli>(samples[samples.size() / 2]).count();
}

bool report(const char* figure, double value, double target) {
  const bool ok = value <= target;
  std::printf("%s: %.0f ms (target <= %.0f ms) %s\n", figure, value, target, ok ? "ok" : "missed");
  return ok;
}

}  // namespace

int main() {
  constexpr int kRuns = 5;
  std::optional<Clock::time_point> shown;
  CaptureHarness h;
  auto failed = h.start([&](const CommandRequest& request) {
    return std::make_shared<TimingHost>(request.app, &shown);
  });
  if (failed) {
    std::fprintf(stderr, "capture_bench: %s\n", failed->c_str());
    return 2;
  }
  std::vector<Clock::duration> to_shown, to_answer;
  for (int run = 0; run < kRuns; ++run) {
    shown.reset();
    const auto called = Clock::now();
    h.call_capture();
    if (!pump_until([&] { return shown.has_value() || h.answer.has_value(); }, 30s) || !shown) {
      std::fprintf(stderr, "capture_bench: the overlays did not show\n");
      return 2;
    }
    to_shown.push_back(*shown - called);
    // Let the focused page settle before the drag, as a user's hand would.
    if (!h.wait_overlays_shown(2)) return 2;
    pump_for(300ms);
    command_output("xdotool mousemove 2000 100 mousedown 1 mousemove 2600 500 mousemove 3200 900");
    pump_for(100ms);
    command_output("xdotool mouseup 1");
    const auto released = Clock::now();
    if (!h.wait_answer() || !h.answer->contains("ok") || !(*h.answer)["ok"].is_object()) {
      std::fprintf(stderr, "capture_bench: no capture: %s\n",
                   h.answer ? h.answer->dump().c_str() : "no answer");
      return 2;
    }
    to_answer.push_back(Clock::now() - released);
    if (!h.wait_capture_gone()) return 2;
    pump_for(300ms);
  }
  bool ok = report("call to overlays shown, 2 x 1920x1080, median of 5", median_ms(to_shown), 1500);
  ok = report("mouse release to answer, 1200x800 PNG, median of 5", median_ms(to_answer), 500) && ok;
  return ok ? 0 : 1;
}
