// The microphone backend against a real sound server.
#include <atomic>

#include "capture/pulse_backend.hpp"
#include "capture/device_id.hpp"
#include "pulse_fixture.hpp"

namespace quorvel::capture {
namespace {

using namespace std::chrono_literals;
using pulse_test::run;

struct Collected {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> buffers;
  std::size_t samples = 0;
  float peak = 0;
  std::vector<AppError> errors;
};

InputSink collect(const std::shared_ptr<Collected>& c) {
  return [c](InputEvent e) {
    std::lock_guard lock(c->mutex);
    if (auto* s = std::get_if<input::Samples>(&e)) {
      c->buffers.push_back(std::chrono::steady_clock::now());
      c->samples += s->samples.size();
      for (float v : s->samples) c->peak = std::max(c->peak, std::abs(v));
    } else if (auto* err = std::get_if<input::Error>(&e)) {
      c->errors.push_back(err->error);
    }
  };
}

TEST(PulseBackend, ListsMicrophonesWithoutMonitorsAndMarksTheDefault) {
  SystemAudioBackend backend;
  auto devices = backend.list_inputs();
  ASSERT_TRUE(devices) << devices.error().message;
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0], (InputDevice{"pulse:mic", "Test-microphone", true}));

  run("pactl load-module module-null-sink sink_name=second");
  run("pactl load-module module-remap-source source_name=other master=second.monitor");
  devices = backend.list_inputs();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1].id, "pulse:other");
  EXPECT_FALSE((*devices)[1].is_default);
}

TEST(PulseBackend, RecordsInSmallSteadyBuffersAndReleasesTheStreamWhenDropped) {
  SystemAudioBackend backend;
  auto c = std::make_shared<Collected>();
  auto player = pulse_test::play_speech();
  const std::string before = run("pactl list short source-outputs | wc -l");
  auto opened = backend.open_input(std::string("  PULSE:mic "), collect(c));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->name, "Test-microphone");
  EXPECT_EQ(opened->sample_rate, 44100u);
  EXPECT_EQ(opened->channels, 2u);
  EXPECT_EQ(std::stoi(run("pactl list short source-outputs | wc -l")), std::stoi(before) + 1);
  std::this_thread::sleep_for(2s);
  opened->stream.reset();
  EXPECT_EQ(run("pactl list short source-outputs | wc -l"), before);

  std::lock_guard lock(c->mutex);
  // About 2 s of stereo sound arrived, in buffers of about 20 ms rather than bursts.
  EXPECT_GT(c->samples, 44100u * 2 * 3 / 2);
  EXPECT_GT(c->buffers.size(), 50u);
  EXPECT_GT(c->peak, 0.05f);  // the speech, not silence
  EXPECT_TRUE(c->errors.empty());
}

TEST(PulseBackend, RefusesIdentifiersThatAreNotListedMicrophones) {
  SystemAudioBackend backend;
  for (std::string id : {"pulse:nothing", "pulse:speaker.monitor", "pulse:@DEFAULT_MONITOR@",
                         "pulse:@DEFAULT_SOURCE@", "alsa:mic", "mic"}) {
    auto c = std::make_shared<Collected>();
    auto opened = backend.open_input(id, collect(c));
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error(), device_not_found_error()) << id;
    EXPECT_EQ(c.use_count(), 1) << "the sink is not kept: " << id;
  }
}

TEST(PulseBackend, UnpluggedMicrophoneFailsTheStreamInsteadOfMovingIt) {
  SystemAudioBackend backend;
  auto c = std::make_shared<Collected>();
  auto opened = backend.open_input(std::string("pulse:mic"), collect(c));
  ASSERT_TRUE(opened) << opened.error().message;
  pulse_test::unplug_mic();
  for (int i = 0; i < 40; ++i) {
    {
      std::lock_guard lock(c->mutex);
      if (!c->errors.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lock(c->mutex);
    ASSERT_EQ(c->errors.size(), 1u);
    EXPECT_EQ(c->errors[0], device_lost_error());
  }
  // The default is now the speaker's monitor, which is no microphone.
  auto fallback = backend.open_input(std::nullopt, collect(c));
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error(), no_microphone_error());
  EXPECT_EQ(fallback.error().code, ErrorCode::no_microphone);

  pulse_test::replug_mic();
  run("pactl set-default-source mic");
  auto again = backend.open_input(std::string("pulse:mic"), collect(c));
  EXPECT_TRUE(again) << again.error().message;
}

TEST(PulseBackend, MissingServerIsNoMicrophone) {
  const std::string real = pulse_test::env("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + pulse_test::scratch().string() + "/no-such-socket").c_str(),
           1);
  SystemAudioBackend backend;
  auto devices = backend.list_inputs();
  auto opened = backend.open_input(std::nullopt, [](InputEvent) {});
  auto chosen = backend.open_input(std::string("pulse:mic"), [](InputEvent) {});
  ::setenv("PULSE_SERVER", real.c_str(), 1);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().code, ErrorCode::audio);
  EXPECT_EQ(devices.error().message, "마이크를 열 수 없습니다. (Connection refused)");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), no_microphone_error());
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), device_not_found_error());
}

}  // namespace
}  // namespace quorvel::capture
