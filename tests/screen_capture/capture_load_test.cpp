// Region capture on a loaded machine whose main loop stalls: under CPU load from stress-ng (started
// and stopped by its process id), the GTK main loop stops while the overlays wait for their pages.
// The capture must answer "not ready" by the limit on its own clock, not whenever the main loop
// comes back, and leave nothing behind once it does.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "capture_harness.hpp"
#include "screen_capture/flow_log_for_tests.hpp"

extern char** environ;

namespace quorvel::capture_test {
namespace {

using screen_capture::failure_milliseconds;
using screen_capture::picture_milliseconds;
using screen_capture::FlowLog;

constexpr auto kLimit = 4s;

// stress-ng on every processor, for as long as the object lives.
class CpuLoad {
 public:
  CpuLoad() {
    const std::string cpus = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::string> args = {"stress-ng", "--cpu", cpus, "--timeout", "120s", "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "stress-ng", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~CpuLoad() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // stress-ng stops its workers itself
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

class CaptureLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::set_sink(&flow_log_);
    harness_ = new CaptureHarness();
    auto failed = harness_->start({}, {}, screen_capture::FlowTimings{300ms, kLimit});
    ASSERT_FALSE(failed) << *failed;
  }

  static inline FlowLog flow_log_;
  static inline CaptureHarness* harness_ = nullptr;
};

TEST_F(CaptureLoadTest, AStalledMainLoopUnderLoadGetsNotReadyWithinTheLimit) {
  auto& h = *harness_;
  CpuLoad load;
  ASSERT_TRUE(load.running());
  h.call_capture();
  // Until the overlays exist (built, still hidden, their pages loading)...
  const auto built = [&] {
    return h.app->window(screen_capture::overlay_label(0, 1)) != nullptr;
  };
  ASSERT_TRUE(pump_until(built, 60s)) << "the overlays were not built";
  // ...then the main loop stops: no page can fetch its picture or report ready.
  std::this_thread::sleep_for(kLimit + 2s);

  ASSERT_TRUE(h.wait_answer(60s));
  EXPECT_EQ(*h.answer, json({{"error", "캡처 화면을 띄우지 못했습니다. 다시 시도해 주세요."}}));
  // On the flow's own clock, from the call to its answer, less the pictures' time, which a loaded
  // X server can stretch and which the limit does not count.
  const auto lines = flow_log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  const long took = failure_milliseconds(lines[0]);
  const long pictures = picture_milliseconds(lines[0]);
  ASSERT_GE(took, 0) << lines[0];
  ASSERT_GE(pictures, 0) << lines[0];
  EXPECT_GE(took - pictures, std::chrono::milliseconds(kLimit).count()) << lines[0];
  EXPECT_LE(took - pictures, std::chrono::milliseconds(kLimit + 1s).count()) << lines[0];

  EXPECT_TRUE(h.wait_capture_gone());
  EXPECT_TRUE(CaptureHarness::overlay_windows(false).empty());
  EXPECT_FALSE(h.state->busy.load());
}

}  // namespace
}  // namespace quorvel::capture_test
