// Capture sessions recording through a real sound server.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>

#include "capture/device_id.hpp"
#include "capture/input_error.hpp"
#include "capture/pulse_backend.hpp"
#include "pulse_fixture.hpp"
#include "session/recorder_handle.hpp"
#include "session/session_test_support.hpp"

namespace quorvel::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pulse_test::run;
using Clock = std::chrono::steady_clock;

// Each test builds its own event recorder and shares it with the session through a shared_ptr, so
// events can still be read with their times after stop() returns.
class PulseSession : public ::testing::Test {
 protected:
  // Opens a session on the real backend and returns its handle, or the error when the input can't
  // be opened. wait_limit goes to the backend rather than into SessionTimings; only the hung
  // server test shortens it.
  Result<RecorderHandle> start(std::optional<std::string> device, SessionTimings timings = {},
                               std::chrono::milliseconds wait_limit =
                                   capture::SystemAudioBackend::kDefaultWaitLimit) {
    SessionConfig config;
    config.device_id = std::move(device);
    config.file_path = wav_;
    config.timings = timings;
    // The pause and rhythm checks read RecordingState events, so they need this on.
    config.emit_state = true;
    return spawn_capture_session(std::make_shared<capture::SystemAudioBackend>(wait_limit),
                                 events_, std::move(config));
  }
  double seconds_since(Clock::time_point t0, Clock::time_point t) const {
    return std::chrono::duration<double>(t - t0).count();
  }
  std::vector<events::RecordingError> errors() const {
    std::vector<events::RecordingError> out;
    for (auto& [at, e] : events_->timed<events::RecordingError>()) out.push_back(e);
    return out;
  }

  fs::path wav_ = pulse_test::scratch() / "recording.wav";
  std::shared_ptr<session_test::RecordingEvents> events_ =
      std::make_shared<session_test::RecordingEvents>();
};

TEST_F(PulseSession, RecordsSpeechIntoASixteenKilohertzMonoFileWithRegularReports) {
  auto player = pulse_test::play_speech();
  std::this_thread::sleep_for(300ms);
  auto handle = start(std::string("pulse:mic"));
  ASSERT_TRUE(handle) << handle.error().message;
  const auto t0 = Clock::now();  // the input is open; its first sound follows within a turn or so
  std::this_thread::sleep_for(4s);
  const SessionSummary summary = handle->stop();
  const double recorded = seconds_since(t0, Clock::now());
  ASSERT_FALSE(summary.error) << summary.error->message;

  const std::string w = "'" + wav_.string() + "'";
  EXPECT_EQ(run("soxi -r " + w), "16000");
  EXPECT_EQ(run("soxi -c " + w), "1");
  EXPECT_EQ(run("soxi -b " + w), "16");
  EXPECT_EQ(run("soxi -e " + w), "Signed Integer PCM");
  const double duration = std::stod(run("soxi -D " + w));
  EXPECT_NEAR(duration, summary.duration_sec, 1e-6);
  EXPECT_NEAR(duration, recorded, 0.3);
  // Speech, not silence: sox's own RMS of the file.
  const double rms = std::stod(run("sox " + w + " -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}'"));
  EXPECT_GT(rms, 0.01);

  const auto levels = events_->timed<events::Level>();
  EXPECT_EQ(levels.size(), summary.samples / 1066);
  ASSERT_GT(levels.size(), 20u);
  const double level_period =
      seconds_since(levels.front().first, levels.back().first) / (levels.size() - 1);
  EXPECT_NEAR(level_period, 1066 / 16000.0, 0.012);

  // The state reports, on the program's own clocks. How much sound the server delivers between
  // two reports is its own affair (loaded, it delivers late, and PipeWire then also skips
  // cycles), so the recorded time between them is no measure of their period. Each report
  // carries the count of samples written when it was sent: as many level reports came before
  // it as that count holds whole windows. Each comes, on the clock of the thread that sends it,
  // at least the status interval after the one before (less the little the sending itself may
  // take); and they keep coming.
  std::vector<Clock::time_point> sent;
  std::size_t levels_before = 0;
  for (const auto& [at, event] : events_->all()) {
    if (std::holds_alternative<events::Level>(event)) ++levels_before;
    const auto* s = std::get_if<events::RecordingState>(&event);
    if (!s || s->state != RecordingPhase::recording) continue;
    EXPECT_EQ(levels_before, static_cast<std::size_t>(std::llround(s->elapsed_sec * 16000) / 1066))
        << "report " << sent.size() << " at " << s->elapsed_sec << " s";
    sent.push_back(at);
  }
  ASSERT_GE(sent.size(), 7u);  // the start's report and six periodic ones
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i] - sent[i - 1], 450ms) << "report " << i;
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(PulseSession, UnpluggedMicrophonePausesAndRecordingGoesOnWhenItIsBack) {
  auto player = pulse_test::play_speech();
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  auto handle = start(std::string("pulse:mic"));
  ASSERT_TRUE(handle) << handle.error().message;
  // The sound server takes its time over each step on a loaded machine, so each step waits for the
  // program's own count of recorded time (its reports come every half second of it), bounded only
  // against hangs; the times of the unplugging and the replugging are taken as each begins.
  const auto recorded_since = [](const session_test::RecordingEvents& e, bool after_pause, double at_least) {
    bool paused = false;
    for (const auto& s : e.of<events::RecordingState>()) {
      if (s.state == RecordingPhase::paused) paused = true;
      if (s.state == RecordingPhase::recording && paused == after_pause && s.elapsed_sec >= at_least) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(events_->wait_until([&](auto& e) { return recorded_since(e, false, 1.5); }, 30'000ms))
      << "the recording did not reach 1.5 s";
  const double unplug_begin = seconds_since(t0, Clock::now());
  pulse_test::unplug_mic();
  ASSERT_TRUE(events_->wait_until(
      [](auto& e) { return std::ranges::count(e.phases(), RecordingPhase::paused) > 0; }, 30'000ms))
      << "the unplugged microphone did not pause the recording";
  std::this_thread::sleep_for(2s);
  const double replug_begin = seconds_since(t0, Clock::now());
  pulse_test::replug_mic();
  double recorded_at_pause = 0;
  for (const auto& s : events_->of<events::RecordingState>()) {
    if (s.state == RecordingPhase::paused) {
      recorded_at_pause = s.elapsed_sec;
      break;
    }
  }
  ASSERT_TRUE(events_->wait_until(
      [&](auto& e) { return recorded_since(e, true, recorded_at_pause + 2.0); }, 30'000ms))
      << "the recording did not go on for 2 s after the replugging";
  const double stop_at = seconds_since(t0, Clock::now());
  const SessionSummary summary = handle->stop();
  ASSERT_FALSE(summary.error) << summary.error->message;

  const auto errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, "device_lost");
  EXPECT_EQ(errs[0].message, capture::device_lost_error().message);

  // Recording, then paused from the unplugging to after the replugging, then recording.
  std::optional<double> paused_at, resumed_at;
  for (auto& [at, s] : events_->timed<events::RecordingState>()) {
    const double t = seconds_since(t0, at);
    if (s.state == RecordingPhase::paused && !paused_at) paused_at = t;
    if (s.state == RecordingPhase::recording && paused_at && !resumed_at) resumed_at = t;
    if (paused_at && !resumed_at) {
      EXPECT_EQ(s.state, RecordingPhase::paused);
    }
  }
  ASSERT_TRUE(paused_at);
  ASSERT_TRUE(resumed_at);
  EXPECT_GT(*paused_at, unplug_begin);
  EXPECT_GT(*resumed_at, replug_begin);
  const double gap = *resumed_at - *paused_at;
  const double duration = std::stod(run("soxi -D '" + wav_.string() + "'"));
  // What was recorded before the unplugging and after the replugging, in the one file, and none
  // for the gap: the file cannot hold more than the time to the stop less the gap.
  EXPECT_GE(recorded_at_pause, 1.5);
  EXPECT_GE(duration, recorded_at_pause + 2.0);
  EXPECT_NEAR(duration, summary.duration_sec, 1e-6);
  EXPECT_LT(duration, stop_at - gap + 0.3);
}

TEST_F(PulseSession, SilentMicrophoneGivesTheNoSignalStateAndIsRetried) {
  pulse_test::DeadMicrophone dead;
  ASSERT_TRUE(dead.loaded());
  SessionTimings t;
  // Limits short enough for a quick test, yet far enough apart that the check at 1.5 s falls
  // between no_sound_after and dead_input_after.
  t.no_sound_after = 1s;
  t.dead_input_after = 2s;
  t.reopen_interval = 500ms;
  auto handle = start("pulse:" + dead.name(), t);
  ASSERT_TRUE(handle) << handle.error().message;
  const auto t0 = Clock::now();  // the input was opened just before
  std::this_thread::sleep_until(t0 + 1500ms);
  EXPECT_TRUE(handle->control()->no_signal.load());
  EXPECT_TRUE(handle->control()->paused.load());
  // Two seconds past dead_input_after, which is room for four reopen intervals; even so only one
  // error may be reported.
  std::this_thread::sleep_until(t0 + 4s);
  const SessionSummary summary = handle->stop();
  EXPECT_EQ(summary.samples, 0u);

  const auto errs = errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, "device_lost");
  EXPECT_EQ(errs[0].message,
            "마이크에서 소리가 들어오지 않습니다. 마이크 연결을 확인해 주세요. 소리가 들어오면 "
            "이어서 녹음합니다.");
  // Recording until the input had been silent for no_sound_after, paused from then on.
  std::optional<double> paused_at;
  // Allows a single change from recording to paused. Only the final stopped state is exempt
  // afterwards.
  for (auto& [at, s] : events_->timed<events::RecordingState>()) {
    if (s.state == RecordingPhase::paused && !paused_at) paused_at = seconds_since(t0, at);
    if (!paused_at) {
      EXPECT_EQ(s.state, RecordingPhase::recording);
    } else if (s.state != RecordingPhase::stopped) {
      EXPECT_EQ(s.state, RecordingPhase::paused);
    }
  }
  ASSERT_TRUE(paused_at);
  // t0 is taken after the input was opened, so the silence may have begun slightly earlier and the
  // pause can come a little before 1 s.
  EXPECT_GE(*paused_at, 0.9);
  EXPECT_LE(*paused_at, 1.4);
}

// A sound server that hangs mid-recording (stopped by SIGSTOP) is a lost microphone: the
// reopen attempts give up after the wait limit, so stop still ends the recording and finishes
// its file while the server stays stopped.
TEST_F(PulseSession, HungSoundServerIsALostMicrophoneAndStopStillEnds) {
  auto player = pulse_test::play_speech();
  SessionTimings t;
  t.no_sound_after = 500ms;
  t.reopen_interval = 500ms;
  // A run whose server did not stay stopped through the waits (something else let it go on) says
  // nothing of the session either way: it is tried again, a few times at most.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    events_ = std::make_shared<session_test::RecordingEvents>();
    std::error_code ignored;
    fs::remove(wav_, ignored);
    auto handle = start(std::string("pulse:mic"), t, 1000ms);
    ASSERT_TRUE(handle) << handle.error().message;
    ASSERT_TRUE(events_->wait_until(
        [](auto& e) { return !e.template of<events::Level>().empty(); }, 5000ms));
    pulse_test::FrozenServer frozen;
    ASSERT_TRUE(frozen.valid());
    const bool reported = events_->wait_until(
        [](auto& e) { return !e.template of<events::RecordingError>().empty(); }, 10000ms);
    std::future<SessionSummary> stopped;
    bool ended = false;
    if (reported) {
      stopped = std::async(std::launch::async, [&] { return handle->stop(); });
      // The turn that stop waits for holds at most the reopen attempts, a wait limit each.
      ended = stopped.wait_for(10s) == std::future_status::ready;
    }
    const bool held = frozen.held();
    frozen.resume();
    if (!held) {
      if (stopped.valid()) stopped.get();
      else handle->stop();
      ASSERT_LT(attempt, kAttempts) << "the server did not stay stopped in " << kAttempts
                                    << " attempts";
      continue;
    }
    ASSERT_TRUE(reported) << "the lost microphone is not reported";
    ASSERT_TRUE(ended) << "stop waits for the stopped server";
    const SessionSummary summary = stopped.get();
    EXPECT_FALSE(summary.error);
    EXPECT_GT(summary.samples, 0u);
    const auto errs = errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].code, "device_lost");
    const double duration = std::stod(run("soxi -D '" + wav_.string() + "'"));
    EXPECT_NEAR(duration, summary.duration_sec, 1e-6);
    break;
  }
}

TEST_F(PulseSession, UnknownMicrophoneIsNotFound) {
  auto handle = start(std::string("pulse:no-such-microphone"));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), capture::device_not_found_error());
  EXPECT_EQ(handle.error().message,
            "선택한 마이크를 찾을 수 없습니다. 설정에서 마이크를 다시 선택해 주세요.");
  // A start that fails on the device must not leave a file behind.
  EXPECT_FALSE(fs::exists(wav_));
}

}  // namespace
}  // namespace quorvel::session
