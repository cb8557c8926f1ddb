/*
 * Drives capture_region_flow from end to end against a fake screen and a fake window system, in
 * real time but with short limits. FakeHost normally runs a posted window job on the posting
 * thread, so its hooks fire in the middle of the flow's own jobs and answer through the shared
 * CaptureState, as a page or a user would. A test sets its hooks first, then starts the flow and
 * checks the answer, the host's log and what is left in the state. The table tests give each case
 * a new host but keep one CaptureState, so sequence numbers run on between cases.
 */
#include "screen_capture/capture_flow.hpp"

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "screen_capture/flow_log_for_tests.hpp"
#include "test_support/temp_dir.hpp"

namespace quorvel::screen_capture {
namespace {

using namespace std::chrono_literals;

class FakeSource final : public ScreenSource {
 public:
  Result<std::vector<MonitorShot>> capture_monitors() override {
    ++calls;
    // Taken before the delay, so that it marks when the pictures begin; the test of the hide wait
    // measures up to this point.
    started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(delay);
    if (error) return fail(*error);
    std::vector<MonitorShot> shots;
    for (int i = 0; i < monitors; ++i) {
      MonitorShot shot;
      shot.name = "M" + std::to_string(i);
      // Monitors stand side by side: monitor 0 covers x 0 to 99, monitor 1 covers x 100 to 199.
      // Picture and monitor have the same size.
      shot.x = i * 100;
      shot.width = shot.image_width = 100;
      shot.height = shot.image_height = 50;
      shot.rgba.assign(100 * 50 * 4, static_cast<std::uint8_t>(i + 1));
      shots.push_back(std::move(shot));
    }
    return shots;
  }
  int monitors = 2;
  std::optional<AppError> error;
  std::chrono::milliseconds delay{0};  // a desktop asking the user first, a loaded X server
  int calls = 0;
  std::chrono::steady_clock::time_point started;
};

// Runs every window job at once on the calling thread and records what it did. The hooks stand
// in for the overlay pages and the user. With `stall_after` set, the main loop stops after that
// many jobs and queues the rest until run_queued.
class FakeHost final : public WindowHost {
 public:
  bool post(std::function<void()> work) override {
    if (gone) return false;
    {
      std::lock_guard lock(mutex);
      // ran counts only jobs that were run here: with stall_after = 1 the first job runs and makes
      // ran 1, then 1 >= 1 queues the second and those after it. Queuing still returns true, so
      // the flow notices the stall only through its deadline.
      if (stall_after && ran >= *stall_after) {
        queued.push_back(std::move(work));
        return true;
      }
      ++ran;
    }
    // Runs outside the lock, because jobs call record, which takes the same non-recursive mutex.
    work();
    return true;
  }
  void run_queued() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex);
      // Swapped out so that the jobs run unlocked, in the order they were posted. With stall_after
      // reset, a job posted from now on runs at once again.
      jobs.swap(queued);
      stall_after.reset();
    }
    for (auto& job : jobs) job();
  }
  bool exists(const std::string& label) override { return windows.count(label) > 0; }
  tl::expected<void, std::string> build_overlay(const OverlaySpec& spec) override {
    // The limit counts overlays only, so a main window is added to it. With fail_build_after = 1
    // and main present, the first build compares size 1 with 2 and passes; the second compares 2
    // with 2 and fails.
    if (windows.size() == fail_build_after + (windows.count("main") ? 1 : 0)) {
      return tl::unexpected(std::string("no more windows"));
    }
    windows.insert(spec.label);
    record("build " + spec.label + " " + spec.url);
    // Fires before the flow has placed this overlay or set its destroyed handler, and before the
    // next overlay is built.
    if (on_build) on_build(spec.label);
    return {};
  }
  void on_destroyed(const std::string& label, std::function<void()> f) override {
    destroyed_handlers[label] = std::move(f);
  }
  void hide(const std::string& l) override {
    if (l == "main") main_hidden = std::chrono::steady_clock::now();
    record("hide " + l);
  }
  void show(const std::string& l) override {
    record("show " + l);
    shown.insert(l);
  }
  void unminimize(const std::string& l) override { record("unminimize " + l); }
  void focus(const std::string& l) override {
    record("focus " + l);
    // Restoring the main window focuses it too. Leaving it out keeps the hook to one call per
    // capture, which the tests that fulfil a promise in it need: a second set_value would throw.
    if (on_focus && l != "main") on_focus(l);
  }
  void set_always_on_top(const std::string& l, bool) override { record("above " + l); }
  void grab_keyboard(const std::string& l) override { record("grab keyboard " + l); }
  void release_keyboard() override { record("release keyboard"); }
  void set_position(const std::string& l, int x, int y) override {
    record("move " + l + " " + std::to_string(x) + "," + std::to_string(y));
  }
  void set_size(const std::string&, int, int) override {}
  void destroy(const std::string& l) override {
    // The flow destroys its overlays by label whether or not they exist, so a label that was never
    // built or is already closed must give no log line and no second callback.
    if (!windows.erase(l)) return;
    record("destroy " + l);
    if (auto it = destroyed_handlers.find(l); it != destroyed_handlers.end()) it->second();
  }
  std::optional<std::pair<double, double>> cursor_position() override { return cursor; }
  void watch_monitors(std::function<void()> changed) override {
    record("watch monitors");
    monitors_changed = std::move(changed);
    // Comes after the callback is stored, as remove_monitor does nothing without one.
    if (change_when_watched) remove_monitor();
  }
  void unwatch_monitors() override {
    record("unwatch monitors");
    monitors_changed = nullptr;
  }
  // A monitor goes, as the system tells the watcher.
  void remove_monitor() {
    if (monitors_changed) monitors_changed();
  }

  void record(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  std::set<std::string> windows{"main"};
  std::set<std::string> shown;
  std::chrono::steady_clock::time_point main_hidden;
  std::size_t fail_build_after = 100;
  bool gone = false;
  // Lies on monitor 1, so the flow has to focus the second overlay and not its fallback, index 0.
  std::optional<std::pair<double, double>> cursor = std::pair(150.0, 10.0);
  std::function<void()> monitors_changed;
  bool change_when_watched = false;
  std::optional<std::size_t> stall_after;
  std::size_t ran = 0;
  std::vector<std::function<void()>> queued;
  std::map<std::string, std::function<void()>> destroyed_handlers;
  std::function<void(const std::string&)> on_build;
  std::function<void(const std::string&)> on_focus;
  std::mutex mutex;
  std::vector<std::string> log;
};

class CaptureFlowTest : public ::testing::Test {
 public:  // the case table arranges through the fixture
  CaptureFlowTest() {
    source = std::make_shared<FakeSource>();
    state = std::make_shared<CaptureState>(dir.path(), source);
    host = std::make_shared<FakeHost>();
  }

  Result<std::optional<CaptureResult>> run() {
    // 1 ms for the main window to go and 300 ms for the overlays to get ready. A case in which no
    // page reports really lasts that long.
    return runtime.handle().block_on(
        capture_region_flow(state, host, runtime.handle(), {1ms, 300ms}));
  }
  // Every overlay page loads and reports ready.
  void pages_get_ready() {
    // The hook goes on the current host, so a test that replaces host must call this afterwards.
    host->on_build = [this](const std::string& label) { (void)state->overlay_ready(label); };
  }
  // Holds only once the flow's destroy job has run, since that job removes the overlays and the
  // monitor watch. The window set is compared whole, so it also needs a host that started with a
  // main window.
  void expect_clean_end() {
    EXPECT_FALSE(state->busy.load());
    EXPECT_FALSE(state->has_pending());
    EXPECT_EQ(host->windows, std::set<std::string>{"main"});
    EXPECT_FALSE(host->monitors_changed);
  }
  void expect_main_restored() {
    EXPECT_TRUE(host->logged("hide main"));
    EXPECT_TRUE(host->logged("show main"));
    EXPECT_TRUE(host->logged("unminimize main"));
    EXPECT_TRUE(host->logged("focus main"));
  }

  test_support::TempDir dir;
  runtime::Runtime runtime;
  std::shared_ptr<FakeSource> source;
  std::shared_ptr<CaptureState> state;
  std::shared_ptr<FakeHost> host;
};

TEST_F(CaptureFlowTest, ASelectionOnTheSecondMonitorSavesItsPicture) {
  pages_get_ready();
  // Settles the outcome from inside the show job, before the flow begins to wait for it.
  host->on_focus = [this](const std::string& label) {
    (void)state->overlay_finish(label, Selection{10, 10, 30, 20, 100, 50});
  };
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(*answer);
  // The size is 30 - 10 by 20 - 10, unscaled, as the selection's 100 and 50 equal the picture's
  // size.
  EXPECT_EQ((*answer)->width, 20u);
  EXPECT_EQ((*answer)->height, 10u);
  EXPECT_TRUE(host->logged("build capture-overlay-0-1 capture://localhost/"));
  EXPECT_TRUE(host->logged("move capture-overlay-0-1 100,0"));
  EXPECT_TRUE(host->logged("focus capture-overlay-0-1"));  // the cursor is on monitor 1
  EXPECT_TRUE(host->logged("grab keyboard capture-overlay-0-1"));
  EXPECT_EQ(host->shown, (std::set<std::string>{"capture-overlay-0-0", "capture-overlay-0-1",
                                                "main"}));
  expect_main_restored();
  expect_clean_end();
}

TEST_F(CaptureFlowTest, EndsWithoutAnOutcomeSaveOrLeftoverWindow) {
  struct Case {
    const char* name;
    std::function<void(CaptureFlowTest&)> arrange;
    std::optional<std::string> error;  // none: the answer is null
    bool shown;
  };
  const Case cases[] = {
      {"cancel on the shown overlay",
       [](CaptureFlowTest& t) {
         t.pages_get_ready();
         t.host->on_focus = [&t](const std::string& l) {
           (void)t.state->overlay_finish(l, std::nullopt);
         };
       },
       std::nullopt, true},
      {"an overlay closed while shown",
       [](CaptureFlowTest& t) {
         t.pages_get_ready();
         // The destroyed handler reports to the state, which cancels the capture; the flow's own
         // destroy then skips this window.
         t.host->on_focus = [&t](const std::string& l) { t.host->destroy(l); };
       },
       std::nullopt, true},
      {"cancel before every overlay is ready",
       [](CaptureFlowTest& t) {
         // Cancels while the first overlay is being built. The build job still runs to its end,
         // and only then does the flow look at the outcome.
         t.host->on_build = [&t](const std::string& l) {
           (void)t.state->overlay_finish(l, std::nullopt);
         };
       },
       std::nullopt, false},
      {"no ready in time",
       [](CaptureFlowTest&) {}, "캡처 화면을 띄우지 못했습니다. 다시 시도해 주세요.", false},
      {"a monitor removed while shown",
       [](CaptureFlowTest& t) {
         t.pages_get_ready();
         t.host->on_focus = [&t](const std::string&) { t.host->remove_monitor(); };
       },
       std::nullopt, true},
      {"a monitor removed before every overlay is ready",
       [](CaptureFlowTest& t) { t.host->change_when_watched = true; }, std::nullopt, false},
      {"the second overlay cannot be built",
       [](CaptureFlowTest& t) { t.host->fail_build_after = 1; },
       "캡처 화면을 띄우지 못했습니다. (no more windows)", false},
      {"the pictures cannot be taken",
       [](CaptureFlowTest& t) {
         t.source->error = AppError{ErrorCode::screen, "화면을 찍지 못했습니다. (x)"};
       },
       "화면을 찍지 못했습니다. (x)", false},
      {"no monitor", [](CaptureFlowTest& t) { t.source->monitors = 0; },
       "찍을 수 있는 화면을 찾지 못했습니다.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<FakeHost>();
    // The source is shared by the cases, so what an earlier one set is undone before arrange.
    source->error.reset();
    source->monitors = 2;
    c.arrange(*this);
    // The number this run's overlays will carry: the flow takes it with fetch_add, which returns
    // the value before the addition.
    const auto seq_before = state->next_seq.load();
    auto answer = run();
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_FALSE(*answer);
    }
    EXPECT_EQ(host->logged("show capture-overlay-" + std::to_string(seq_before) + "-0"), c.shown);
    // The keyboard, taken for the shown overlays, is given back with them.
    const auto grabbed = std::find_if(host->log.begin(), host->log.end(), [](const auto& l) {
      return l.rfind("grab keyboard ", 0) == 0;
    });
    // The show job grabs the keyboard after the focus hook returns, so the grab is logged even
    // when that hook has already ended the capture.
    EXPECT_EQ(grabbed != host->log.end(), c.shown);
    if (grabbed != host->log.end()) {
      EXPECT_NE(std::find(grabbed, host->log.end(), "release keyboard"), host->log.end());
    }
    // A failure before the pictures takes no sequence number.
    const bool got_pictures = !source->error && source->monitors > 0;
    EXPECT_EQ(state->next_seq.load(), seq_before + (got_pictures ? 1 : 0));
    expect_main_restored();
    expect_clean_end();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "captures"));
}

TEST_F(CaptureFlowTest, AStalledMainLoopFailsWithinTheLimitAndCleansUpAfterwards) {
  FlowLog flow_log;
  log::set_sink(&flow_log);
  struct Case {
    const char* name;
    std::size_t stall_after;  // main-loop jobs that run before it stalls
    std::chrono::milliseconds pictures;
    std::vector<std::string> then_logged;
  };
  // Job 1 hides the main window and job 2 builds the overlays. In the third case the pictures
  // alone outlast the 300 ms limit; the flow moves its deadline on by their 500 ms or more, so it
  // gives up at about 800 ms.
  const Case cases[] = {
      {"before the main window is hidden", 0, 0ms, {"hide main", "show main"}},
      {"before the overlays are built", 1, 0ms,
       {"build capture-overlay-", "watch monitors", "unwatch monitors", "show main"}},
      {"before the overlays are built, after slow pictures", 1, 500ms,
       {"build capture-overlay-", "watch monitors", "unwatch monitors", "show main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<FakeHost>();
    source->delay = c.pictures;
    pages_get_ready();  // the pages would be ready at once, were they built
    host->stall_after = c.stall_after;
    flow_log.clear();
    auto answer = run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "캡처 화면을 띄우지 못했습니다. 다시 시도해 주세요.");
    // Already free while the restore of the main window is still queued: the flow posts that job
    // without waiting for it.
    EXPECT_FALSE(state->busy.load());
    // The flow's own clock, from the call to its answer: the pictures' time, then the limit
    // (300 ms) and at most a second.
    const auto lines = flow_log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const long took = failure_milliseconds(lines[0]);
    const long pictures = picture_milliseconds(lines[0]);
    ASSERT_GE(took, 0) << lines[0];
    EXPECT_GE(pictures, c.pictures.count()) << lines[0];
    // The flow moves its deadline by the same whole milliseconds that it logs, so rounding cannot
    // bring the difference below 300. When the hide itself stalls, no picture is taken and 0 is
    // logged.
    EXPECT_GE(took - pictures, 300) << lines[0];
    EXPECT_LE(took - pictures, 1300) << lines[0];
    EXPECT_FALSE(host->logged("show capture-overlay-" + std::to_string(state->next_seq - 1) + "-0"));

    // When the main loop runs again, it carries out the jobs in order and leaves nothing behind.
    host->run_queued();
    std::size_t from = 0;
    for (const auto& line : c.then_logged) {
      // Each search starts behind the previous match, so the lines must come in this order, with
      // others allowed between. It matches by prefix because overlay labels end in numbers that
      // differ between cases.
      auto it = std::find_if(host->log.begin() + static_cast<std::ptrdiff_t>(from), host->log.end(),
                             [&](const std::string& l) { return l.rfind(line, 0) == 0; });
      ASSERT_NE(it, host->log.end()) << line;
      from = static_cast<std::size_t>(it - host->log.begin()) + 1;
    }
    expect_main_restored();
    expect_clean_end();
  }
  log::set_sink(nullptr);
}

TEST_F(CaptureFlowTest, ASecondCaptureIsRefusedAndTheFirstGoesOn) {
  pages_get_ready();
  std::promise<std::string> focused;
  // Called from within the first flow; the promise hands the label to the test's thread and tells
  // it that the overlays are up.
  host->on_focus = [&](const std::string& label) { focused.set_value(label); };
  std::optional<Result<std::optional<CaptureResult>>> first_answer;
  std::thread first([&] { first_answer = run(); });
  const std::string label = focused.get_future().get();

  auto refused = runtime.handle().block_on(
      capture_region_flow(state, host, runtime.handle(), {1ms, 300ms}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (AppError{ErrorCode::busy, std::string(kBusy)}));
  // The refused call returns before it creates a CaptureSession, whose destructor would otherwise
  // clear busy and the pending capture of the first.
  EXPECT_TRUE(state->busy.load());
  EXPECT_TRUE(state->shot_for_label(label) != nullptr);  // the first capture's overlays stay
  EXPECT_EQ(source->calls, 1);

  EXPECT_TRUE(state->overlay_finish(label, std::nullopt));
  first.join();
  // Checks that the thread stored an answer and that it is no failure; the value inside is then
  // empty, because the user cancelled.
  ASSERT_TRUE(first_answer && *first_answer);
  EXPECT_FALSE(**first_answer);
  expect_main_restored();
  expect_clean_end();
}

TEST_F(CaptureFlowTest, ThePicturesAreTakenOnlyOnceTheHiddenMainWindowHadTimeToGo) {
  pages_get_ready();
  host->on_focus = [this](const std::string& l) { (void)state->overlay_finish(l, std::nullopt); };
  const auto wait = 200ms;
  ASSERT_TRUE(runtime.handle().block_on(
      capture_region_flow(state, host, runtime.handle(), {wait, 10s})));
  ASSERT_EQ(source->calls, 1);
  // The flow starts its sleep only after the hide job has returned, so the gap between the two
  // time points covers the whole wait.
  EXPECT_GE(source->started - host->main_hidden, wait);
}

TEST_F(CaptureFlowTest, WithoutAMainWindowNothingIsHiddenOrRestored) {
  // The hide job then finds no main window and reports false, so the flow skips the hide wait and
  // the session posts no restore.
  host->windows.clear();
  pages_get_ready();
  host->on_focus = [this](const std::string& l) { (void)state->overlay_finish(l, std::nullopt); };
  ASSERT_TRUE(run());
  EXPECT_FALSE(host->logged("hide main"));
  EXPECT_FALSE(host->logged("show main"));
}

TEST_F(CaptureFlowTest, ACaptureAbandonedHalfWayReleasesItsStateAndBringsMainBack) {
  pages_get_ready();  // shown, then waits for an outcome that never comes
  std::promise<void> shown;
  host->on_focus = [&](const std::string&) { shown.set_value(); };
  {
    runtime::Runtime local;
    // State, host and handle are parameters, not captures: parameters are copied into the
    // coroutine's frame, while the closure is a temporary that is gone after this statement.
    local.handle().spawn("capture", [](std::shared_ptr<CaptureState> s,
                                       std::shared_ptr<FakeHost> h,
                                       runtime::Handle rt) -> runtime::Task<void> {
      (void)co_await capture_region_flow(s, h, rt, {1ms, 300ms});
    }(state, host, local.handle()));
    shown.get_future().wait();
  }  // the runtime ends with the flow waiting
  // Destroying the parked coroutine runs the destructor of its CaptureSession, which posts the
  // restore, ends the pending capture and clears busy. FakeHost runs that restore at once, so it
  // is already in the log.
  EXPECT_FALSE(state->busy.load());
  EXPECT_FALSE(state->has_pending());
  EXPECT_TRUE(host->logged("show main"));
}

}  // namespace
}  // namespace quorvel::screen_capture
