// The microphone backend against a real sound server.
#include <atomic>
#include <fstream>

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

TEST(PulseBackend, ConvertsEverySampleFormatTheServerDelivers) {
  struct Case {
    std::string format;
    std::vector<std::uint8_t> half_scale;  // one little-endian sample of +0.5
  };
  const std::vector<Case> cases = {
      {"u8", {0xC0}},
      {"s16le", {0x00, 0x40}},
      {"s24-32le", {0x00, 0x00, 0x40, 0x00}},
      {"s32le", {0x00, 0x00, 0x00, 0x40}},
      {"float32le", {0x00, 0x00, 0x00, 0x3F}},
      {"s32be", {0x40, 0x00, 0x00, 0x00}},  // the other byte order: the server delivers float
  };
  SystemAudioBackend backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string name = "pipe_" + std::to_string(&c - cases.data());
    const auto fifo = pulse_test::scratch() / (name + ".fifo");
    run("pactl load-module module-pipe-source source_name=" + name + " file='" + fifo.string() +
        "' format=" + c.format + " rate=16000 channels=1");
    auto collected = std::make_shared<Collected>();
    std::vector<float> seen;
    auto opened = backend.open_input("pulse:" + name, [&, collected](InputEvent e) {
      std::lock_guard lock(collected->mutex);
      if (auto* s = std::get_if<input::Samples>(&e)) {
        seen.insert(seen.end(), s->samples.begin(), s->samples.end());
      }
    });
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->sample_rate, 16000u);
    EXPECT_EQ(opened->channels, 1u);
    {
      std::ofstream out(fifo, std::ios::binary);
      for (int i = 0; i < 1600; ++i) {
        out.write(reinterpret_cast<const char*>(c.half_scale.data()),
                  static_cast<std::streamsize>(c.half_scale.size()));
      }
    }
    for (int i = 0; i < 40; ++i) {
      {
        std::lock_guard lock(collected->mutex);
        if (seen.size() >= 1600) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    opened->stream.reset();
    std::lock_guard lock(collected->mutex);
    ASSERT_GE(seen.size(), 1600u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0.5f), 1600);
  }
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
