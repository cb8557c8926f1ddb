// The microphone backend against a real sound server.
#include <atomic>
#include <fstream>
#include <future>
#include <random>

#include "capture/pulse_backend.hpp"
#include "capture/device_id.hpp"
#include "freeze_points.hpp"
#include "pulse_fixture.hpp"

namespace quorvel::capture {
namespace {

using namespace std::chrono_literals;
using pulse_test::run;

struct Collected {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> buffers;
  std::size_t samples = 0;
  std::size_t loud = 0;  // samples of sound, not the silence a server fills in when a source runs dry
  float peak = 0;
  std::vector<AppError> errors;
};

InputSink collect(const std::shared_ptr<Collected>& c) {
  return [c](InputEvent e) {
    std::lock_guard lock(c->mutex);
    if (auto* s = std::get_if<input::Samples>(&e)) {
      c->buffers.push_back(std::chrono::steady_clock::now());
      c->samples += s->samples.size();
      for (float v : s->samples) {
        c->peak = std::max(c->peak, std::abs(v));
        if (std::abs(v) > 0.05f) ++c->loud;
      }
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
  // The daemon runs the microphone at 44,100 Hz, PipeWire at 48,000 Hz: the source's own rate.
  const std::uint32_t rate = pulse_test::source_rate("mic");
  ASSERT_TRUE(rate == 44100 || rate == 48000) << rate;
  auto opened = backend.open_input(std::string("  PULSE:mic "), collect(c));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->name, "Test-microphone");
  EXPECT_EQ(opened->sample_rate, rate);
  EXPECT_EQ(opened->channels, 2u);
  EXPECT_EQ(std::stoi(run("pactl list short source-outputs | wc -l")), std::stoi(before) + 1);
  // Two seconds of sound, however long a loaded server takes to deliver them.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(c->mutex);
      if (c->samples >= rate * 2 * 2) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  opened->stream.reset();
  EXPECT_EQ(run("pactl list short source-outputs | wc -l"), before);

  std::lock_guard lock(c->mutex);
  // About 2 s of stereo sound arrived, in buffers of about 20 ms rather than bursts.
  EXPECT_GT(c->samples, rate * 2 * 3 / 2);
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

// `frames` samples of silence in a pipe source's format.
std::vector<std::uint8_t> silence_of(const std::string& format, std::size_t frames) {
  if (format == "u8") return std::vector<std::uint8_t>(frames, 0x80);
  const std::size_t bytes = format == "s16le" ? 2 : 4;
  return std::vector<std::uint8_t>(frames * bytes, 0);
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
    // At 48 kHz, the rate of PipeWire's graph, no server resamples: every value arrives exact.
    run("pactl load-module module-pipe-source source_name=" + name + " file='" + fifo.string() +
        "' format=" + c.format + " rate=48000 channels=1");
    auto collected = std::make_shared<Collected>();
    std::vector<float> seen;
    auto opened = backend.open_input("pulse:" + name, [&, collected](InputEvent e) {
      std::lock_guard lock(collected->mutex);
      if (auto* s = std::get_if<input::Samples>(&e)) {
        seen.insert(seen.end(), s->samples.begin(), s->samples.end());
      } else if (auto* err = std::get_if<input::Error>(&e)) {
        collected->errors.push_back(err->error);
      }
    });
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->sample_rate, 48000u);
    EXPECT_EQ(opened->channels, 1u);
    {
      std::ofstream out(fifo, std::ios::binary);
      for (int i = 0; i < 1600; ++i) {
        out.write(reinterpret_cast<const char*>(c.half_scale.data()),
                  static_cast<std::streamsize>(c.half_scale.size()));
      }
      // Silence behind it, since PipeWire holds back a last partial block of the pipe.
      const std::vector<std::uint8_t> silence = silence_of(c.format, 4800);
      out.write(reinterpret_cast<const char*>(silence.data()),
                static_cast<std::streamsize>(silence.size()));
    }
    // However long a loaded server takes to deliver them (the bound is only against a hang).
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(collected->mutex);
        if (std::count(seen.begin(), seen.end(), 0.5f) >= 1600) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    opened->stream.reset();
    std::lock_guard lock(collected->mutex);
    // Every sample written arrives exact; PipeWire adds silence while nothing is written. Should
    // some be missing, where the others lay and what the stream reported (a server that drops
    // sound says so) tell a late delivery from a lost one.
    const auto first = std::find(seen.begin(), seen.end(), 0.5f);
    const auto last = std::find(seen.rbegin(), seen.rend(), 0.5f).base();
    std::string reported;
    for (const auto& error : collected->errors) reported += " [" + error.message + "]";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0.5f), 1600)
        << "of " << seen.size() << " samples, the halves between " << (first - seen.begin())
        << " and " << (last - seen.begin()) << "; reported:" << reported;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0.0f), seen.size() - 1600);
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

// A source whose rate the converter cannot follow in real time is recorded at 48 kHz, converted
// by the server; common rates are recorded as they are.
TEST(PulseBackend, SourceAtARateTheConverterCannotFollowIsRecordedAt48kHz) {
  const struct {
    std::uint32_t native;
    std::uint32_t opened;
  } cases[] = {{44101, 48000}, {16001, 48000}, {22050, 22050}, {8000, 8000}};
  SystemAudioBackend backend;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.native);
    const std::string name = "rate_" + std::to_string(c.native);
    const auto fifo = pulse_test::scratch() / (name + ".fifo");
    run("pactl load-module module-pipe-source source_name=" + name + " file='" + fifo.string() +
        "' format=float32le rate=" + std::to_string(c.native) + " channels=1");
    auto collected = std::make_shared<Collected>();
    auto opened = backend.open_input("pulse:" + name, collect(collected));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->sample_rate, c.opened);
    EXPECT_EQ(opened->channels, 1u);
    // One second of sound at the native rate arrives as about one second at the opened rate. A
    // loaded machine can let the pipe run dry, and the server then fills in silence: only the
    // sound is counted.
    {
      std::ofstream out(fifo, std::ios::binary);
      const std::vector<float> second(c.native, 0.25f);
      out.write(reinterpret_cast<const char*>(second.data()),
                static_cast<std::streamsize>(second.size() * sizeof(float)));
    }
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(collected->mutex);
        if (collected->loud >= c.opened * 98 / 100) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    opened->stream.reset();
    std::lock_guard lock(collected->mutex);
    EXPECT_GE(collected->loud, c.opened * 98 / 100);
    EXPECT_LE(collected->loud, c.opened * 102 / 100);
  }
}

// A client that the server refuses (a wrong cookie on a TCP socket, where the server cannot
// tell the user by the socket's credentials) is told that it may not use the microphone, whether
// it lists or opens.
TEST(PulseBackend, RefusedClientIsPermissionDenied) {
  if (pulse_test::on_pipewire()) GTEST_SKIP() << "PipeWire's pulse server checks no cookie";
  const auto cookie = pulse_test::scratch() / "cookie";
  std::mt19937 random(std::random_device{}());
  std::string port;
  for (int attempt = 0; attempt < 20 && port.empty(); ++attempt) {
    const std::string p = std::to_string(20000 + random() % 40000);
    const std::string index = run("pactl load-module module-native-protocol-tcp port=" + p +
                                  " listen=127.0.0.1 auth-anonymous=0 auth-cookie-enabled=1"
                                  " auth-cookie='" + cookie.string() + "' 2>/dev/null");
    if (!index.empty()) port = p;
  }
  ASSERT_FALSE(port.empty()) << "no free port for the server's TCP socket";
  const auto wrong = pulse_test::scratch() / "wrong-cookie";
  {
    std::ofstream out(wrong, std::ios::binary);
    out << std::string(256, 'x');
  }
  pulse_test::ScopedEnv server("PULSE_SERVER", "tcp:127.0.0.1:" + port);
  pulse_test::ScopedEnv client_cookie("PULSE_COOKIE", wrong.string());

  SystemAudioBackend backend;
  auto devices = backend.list_inputs();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(), permission_denied_error());
  for (const std::optional<std::string>& id : {std::optional<std::string>(),
                                               std::optional<std::string>("pulse:mic")}) {
    auto opened = backend.open_input(id, [](InputEvent) {});
    ASSERT_FALSE(opened) << id.value_or("default");
    EXPECT_EQ(opened.error(), permission_denied_error()) << id.value_or("default");
  }
}

// A server that stops answering (here stopped by SIGSTOP) fails each call after the wait limit,
// and a stream on it is released at once: nothing waits for the server for good.
TEST(PulseBackend, HungServerFailsEachCallAfterTheWaitLimit) {
  SystemAudioBackend backend(std::chrono::milliseconds(1000));
  auto opened = backend.open_input(std::string("pulse:mic"), [](InputEvent) {});
  ASSERT_TRUE(opened) << opened.error().message;

  pulse_test::FrozenServer frozen;
  ASSERT_TRUE(frozen.valid());
  // Far more than the limit, far less than libpulse's own 30 s reply time-out.
  constexpr auto kBound = std::chrono::seconds(12);
  auto devices = std::async(std::launch::async, [&] { return backend.list_inputs(); });
  auto by_default = std::async(std::launch::async, [&] {
    return backend.open_input(std::nullopt, [](InputEvent) {});
  });
  auto chosen = std::async(std::launch::async, [&] {
    return backend.open_input(std::string("pulse:mic"), [](InputEvent) {});
  });
  auto released = std::async(std::launch::async, [&] { opened->stream.reset(); });
  const bool all_ended = devices.wait_for(kBound) == std::future_status::ready &&
                         by_default.wait_for(kBound) == std::future_status::ready &&
                         chosen.wait_for(kBound) == std::future_status::ready &&
                         released.wait_for(kBound) == std::future_status::ready;
  frozen.resume();  // lets calls that still wait end, so that the futures can be destroyed
  ASSERT_TRUE(all_ended) << "a call still waits for the stopped server";

  auto d = devices.get();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, ErrorCode::audio);
  EXPECT_EQ(d.error().message, "마이크를 열 수 없습니다. (Timeout)");
  auto o = by_default.get();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), no_microphone_error());
  auto c = chosen.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), device_not_found_error());

  // Once the server runs again, so does the backend.
  auto again = backend.open_input(std::string("pulse:mic"), [](InputEvent) {});
  EXPECT_TRUE(again) << again.error().message;
}

// The server stops answering after the connection is up: in the middle of asking for the default
// source, of listing the sources, or before a record stream is ready. Each call still ends after
// its wait limit, far sooner than libpulse's own 30 s reply time-out.
TEST(PulseBackend, ServerHungAfterConnectingFailsTheCallAfterTheWaitLimit) {
  using pulse_test::FreezePoint;
  SystemAudioBackend backend(std::chrono::milliseconds(1000));
  constexpr auto kBound = std::chrono::seconds(12);
  struct Case {
    const char* name;
    FreezePoint point;
    std::optional<std::string> device;  // none: list the inputs
    AppError error;
  } cases[] = {
      {"list, default source", FreezePoint::server_info, std::nullopt,
       AppError{ErrorCode::audio, "마이크를 열 수 없습니다. (Timeout)"}},
      {"list, sources", FreezePoint::source_list, std::nullopt,
       AppError{ErrorCode::audio, "마이크를 열 수 없습니다. (Timeout)"}},
      {"open, sources", FreezePoint::source_list, std::string("pulse:mic"),
       device_not_found_error()},
      // A time-out counts as a server that is not there.
      {"open, stream", FreezePoint::stream_record, std::string("pulse:mic"),
       no_microphone_error()},
  };
  // A run whose server did not stay stopped through the call (something else let it go on) says
  // nothing of the backend either way: it is tried again, a few times at most.
  constexpr int kAttempts = 3;
  for (const auto& c : cases) {
    bool froze = false;
    bool ended = false;
    std::optional<Status> result;
    for (int attempt = 0; attempt < kAttempts && !froze; ++attempt) {
      pulse_test::freeze_at(c.point);
      auto call = std::async(std::launch::async, [&]() -> Status {
        if (!c.device) {
          auto listed = backend.list_inputs();
          if (!listed) return tl::unexpected(listed.error());
          return {};
        }
        auto opened = backend.open_input(c.device, [](InputEvent) {});
        if (!opened) return tl::unexpected(opened.error());
        return {};
      });
      ended = call.wait_for(kBound) == std::future_status::ready;
      froze = pulse_test::froze();
      pulse_test::thaw();  // lets a call that still waits end, so that the future can go
      result = call.get();
    }
    ASSERT_TRUE(froze) << c.name << ": the server did not stay stopped through the call in "
                       << kAttempts << " attempts";
    ASSERT_TRUE(ended) << c.name << ": the call still waits for the stopped server";
    ASSERT_FALSE(*result) << c.name;
    EXPECT_EQ(result->error(), c.error) << c.name << ": " << result->error().message;
  }
  // The server runs again, and so does the backend.
  auto again = backend.open_input(std::string("pulse:mic"), [](InputEvent) {});
  EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace quorvel::capture
