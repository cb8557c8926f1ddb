#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/fake_backend.hpp"
#include "capture/device_id.hpp"
#include "capture/input_error.hpp"
#include "session/recorder_handle.hpp"
#include "session/session_test_support.hpp"

namespace quorvel::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::FakeAudioBackend;
using capture::FakeStreamSpec;
using session_test::CapturingLog;
using session_test::RecordingChunks;
using session_test::RecordingEvents;
using Call = RecordingChunks::Call;

// Scaled down, every one at least four times the 50 ms receive wait.
SessionTimings fast_timings() {
  SessionTimings t;
  t.status_interval = 200ms;
  t.flush_interval = 200ms;
  t.no_sound_after = 400ms;
  t.reopen_interval = 300ms;
  // Three times no_sound_after, so a silent stream is reported as silent well before it is closed,
  // and a test can look at the state in between.
  t.dead_input_after = 1200ms;
  return t;
}

const AppError kNoSound{ErrorCode::device_lost,
                        "마이크에서 소리가 들어오지 않습니다. 마이크 연결을 확인해 주세요. 소리가 "
                        "들어오면 이어서 녹음합니다."};

// Reads the little-endian data size in bytes 40 to 43 of the 44-byte WAV header: 40 1F 00 00 gives
// 64 + 31 × 256 = 8000. A missing or shorter file leaves the unread bytes zero. The top byte is
// cast before its shift because shifting a promoted int by 24 could run into the sign bit.
std::uint32_t header_data_size(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint8_t h[44] = {};
  in.read(reinterpret_cast<char*>(h), 44);
  return h[40] | h[41] << 8 | h[42] << 16 | static_cast<std::uint32_t>(h[43]) << 24;
}

// Polls every 5 ms on the calling thread, so `done` may read only state that is synchronised with
// the session thread.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so that a condition met during the final sleep still counts.
  return done();
}

// The session shares ownership of the backend and the sinks, so a test with several cases can put
// new ones in these members for each case and keep the records of one case out of the next.
class CaptureSession : public ::testing::Test {
 protected:
  // The path is the same on each call, and a session does not start on a file that already exists,
  // so a test that starts several sessions removes rec.wav first. The chunk sink is taken from
  // chunks_ here, while start() takes the backend and events; a new chunk sink must be in place
  // before this call.
  SessionConfig recording_config(std::optional<std::string> device = std::nullopt) {
    SessionConfig c;
    c.device_id = std::move(device);
    c.file_path = dir_ / "rec.wav";
    c.timings = fast_timings();
    c.chunk_sink = chunks_;
    c.emit_state = true;
    return c;
  }
  Result<RecorderHandle> start(SessionConfig config) {
    return spawn_capture_session(backend_, events_, std::move(config));
  }
  std::uint64_t written(const RecorderHandle& h) const { return h.control()->samples_written.load(); }
  std::vector<events::RecordingError> errors() const {
    return events_->of<events::RecordingError>();
  }
  // Chunk start samples follow each other without a gap; the first starts at 0.
  void expect_contiguous_chunks() const {
    // Calls other than chunks are passed over, so the rule also holds across a pause: a chunk of
    // 960 samples starting at 3840 must be followed, after the resume, by one starting at 4800.
    std::uint64_t next = 0;
    for (const Call& c : chunks_->calls()) {
      if (c.kind != Call::chunk) continue;
      EXPECT_EQ(c.start, next);
      next += c.samples;
    }
  }

  // Declared before dir_, which is initialised from it.
  session_test::TempDir temp_;
  fs::path dir_ = temp_.path();
  std::shared_ptr<FakeAudioBackend> backend_ = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingChunks> chunks_ = std::make_shared<RecordingChunks>();
};

// A failed start must give its error to the caller, close any stream it opened and leave the
// directory as it found it: no new file, and an old one untouched.
TEST_F(CaptureSession, StartFailuresAreReportedWithNothingLeftRunning) {
  struct Case {
    std::string name;
    Result<FakeStreamSpec> open;
    bool file_exists;
    AppError expected;
    bool file_after;
  };
  FakeStreamSpec no_channels;
  no_channels.channels = 0;
  no_channels.sample_rate = 0;  // the channel count is tested first
  FakeStreamSpec no_rate;
  no_rate.sample_rate = 0;
  const std::vector<Case> cases = {
      {"device busy", tl::unexpected(capture::device_busy_error()), false,
       capture::device_busy_error(), false},
      {"file exists", FakeStreamSpec{}, true,
       io_error("녹음 파일을 만들 수 없습니다.", "File exists"), true},
      {"no channels", no_channels, false, input_open_failed("채널 수가 0입니다"), false},
      {"no rate", no_rate, false, input_open_failed("표본화 주파수가 0입니다"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "rec.wav");
    // Four bytes; the size checked below shows that the existing file was neither truncated nor
    // written to.
    if (c.file_exists) std::ofstream(dir_ / "rec.wav") << "keep";
    backend_->set_script([&](auto&, int) { return c.open; });
    auto started = start(recording_config());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
    EXPECT_EQ(backend_->live_streams(), 0);
    EXPECT_EQ(fs::exists(dir_ / "rec.wav"), c.file_after);
    if (c.file_exists) {
      EXPECT_EQ(fs::file_size(dir_ / "rec.wav"), 4u);
    }
  }
  // Checked once for all cases: a failed start speaks through its return value, and no state event
  // goes out.
  EXPECT_TRUE(events_->of<events::RecordingState>().empty());
}

// The exception leaves the session thread's main function before the start report is sent. The
// report's promise is then destroyed unset, the waiting caller gets a broken promise, and
// spawn_capture_session turns that into this error.
TEST_F(CaptureSession, ThreadThatFailsBeforeItsReportIsReportedAsStalled) {
  backend_->set_script([](auto&, int) -> Result<FakeStreamSpec> {
    throw std::runtime_error("audio layer exploded");
  });
  auto started = start(recording_config());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), input_open_failed("녹음 스레드가 시작 중에 멈췄습니다"));
}

TEST_F(CaptureSession, StopWhileRecordingWritesEverythingQueuedAndFinishesTheFile) {
  auto handle = start(recording_config());
  ASSERT_TRUE(handle) << handle.error().message;
  std::this_thread::sleep_for(700ms);
  const SessionSummary summary = handle->stop();
  // Read after stop has joined the thread and the stream is closed, so the count can be held
  // against the summary.
  const auto delivered = backend_->last_stream()->delivered();

  EXPECT_FALSE(summary.error);
  EXPECT_EQ(summary.file_path, dir_ / "rec.wav");
  // A buffer holds 320 samples, 20 ms at 16 kHz.
  EXPECT_EQ(summary.samples, delivered * 320);  // every delivered buffer, none lost at the end
  EXPECT_DOUBLE_EQ(summary.duration_sec, summary.samples / 16000.0);
  EXPECT_EQ(written(*handle), summary.samples);
  // The paused flag is also set once a session has ended, so by itself it does not tell a pause
  // from a stop.
  EXPECT_TRUE(handle->control()->paused.load());
  // 44 header bytes and two bytes a sample: 35 buffers make 11200 samples and a file of 22444
  // bytes.
  EXPECT_EQ(fs::file_size(dir_ / "rec.wav"), 44 + 2 * summary.samples);
  EXPECT_EQ(header_data_size(dir_ / "rec.wav"), 2 * summary.samples);
  EXPECT_EQ(backend_->live_streams(), 0);

  const auto calls = chunks_->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back().kind, Call::finish);
  // The last two calls are left out: the finish, and the chunk before it, which holds whatever
  // remained. With 11200 samples, five full chunks take 9600 and the last one has 1600. Writing
  // the bound as i + 2 keeps the unsigned size from wrapping.
  for (std::size_t i = 0; i + 2 < calls.size(); ++i) EXPECT_EQ(calls[i].samples, 1920u);
  expect_contiguous_chunks();

  const auto states = events_->of<events::RecordingState>();
  ASSERT_GE(states.size(), 4u);  // the start, periodic reports, the end
  EXPECT_EQ(states.front().state, RecordingPhase::recording);
  EXPECT_EQ(states.front().elapsed_sec, 0.0);
  EXPECT_EQ(states.back().state, RecordingPhase::stopped);
  EXPECT_DOUBLE_EQ(states.back().elapsed_sec, summary.duration_sec);
  // At least one level for each 1066 whole samples, so 11200 samples need 10 or more.
  EXPECT_GE(events_->of<events::Level>().size(), summary.samples / 1066);
  EXPECT_TRUE(errors().empty());
}

// Buffers still queued when stop is asked are written, and the converter's tail is flushed:
// N input frames give exactly ceil(N × 16000 / rate) samples, whatever the device's rate.
TEST_F(CaptureSession, StopWritesTheBuffersStillQueuedAndTheConvertersTail) {
  // Covers input that is already at 16 kHz, a whole-number ratio, a fractional ratio and a rate
  // that must be raised.
  for (const std::uint32_t rate : {16000u, 48000u, 44100u, 8000u}) {
    SCOPED_TRACE(rate);
    FakeStreamSpec spec;
    spec.sample_rate = rate;
    // 20 ms at each rate; all four divide by 50 exactly, 44100 giving 882 frames.
    spec.frames_per_buffer = rate / 50;
    backend_ = std::make_shared<FakeAudioBackend>([&](auto&, int) { return spec; });
    chunks_ = std::make_shared<RecordingChunks>();
    fs::remove(dir_ / "rec.wav");
    auto handle = start(recording_config());
    ASSERT_TRUE(handle) << handle.error().message;
    // The capture thread must be stuck in the sink before the buffers are sent; otherwise it would
    // take them as they came and stop would find an empty queue.
    chunks_->hold();
    ASSERT_TRUE(chunks_->wait_held(3000ms));  // the capture thread waits inside on_chunk
    const auto stream = backend_->last_stream();
    // Ends the stream's own buffers, so that the 20 sent by hand are the only ones added from here
    // on.
    stream->set_delivering(false);
    constexpr std::size_t kQueued = 20;
    for (std::size_t i = 0; i < kQueued; ++i) {
      stream->send(capture::input::Samples{std::vector<float>(spec.frames_per_buffer, 0.25f)});
    }
    // stop() joins the capture thread, which is still held in the sink, so another thread has to
    // release it. The delay lets stop raise its flag while the buffers are still queued.
    std::thread releaser([&] {
      std::this_thread::sleep_for(100ms);
      chunks_->release();
    });
    const SessionSummary summary = handle->stop();
    releaser.join();
    // delivered() covers the stream's own buffers; those sent by hand are added to it.
    const std::uint64_t frames = (stream->delivered() + kQueued) * spec.frames_per_buffer;
    EXPECT_FALSE(summary.error);
    // Rounds up in integers by adding rate - 1. At 44100 Hz, 30 buffers are 26460 frames, and
    // 26460 × 16000 / 44100 is 9600 samples. A converter tail left unflushed would make the total
    // smaller.
    EXPECT_EQ(summary.samples, (frames * 16000 + rate - 1) / rate);
    EXPECT_EQ(header_data_size(dir_ / "rec.wav"), 2 * summary.samples);
    expect_contiguous_chunks();
  }
}

// Reopening tries the configured device (even a blank one, which the backend takes for the
// default), then the default; a candidate whose input stage cannot be built is closed and
// skipped like one that cannot be opened.
TEST_F(CaptureSession, ReopenTriesTheConfiguredDeviceThenTheDefault) {
  FakeStreamSpec no_channels;
  no_channels.channels = 0;
  const struct {
    std::string name;
    std::string device;
    Result<FakeStreamSpec> configured;
  } cases[] = {
      {"blank device that fails", "  ", tl::unexpected(capture::device_not_found_error())},
      {"device without channels", "pulse:dev", no_channels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLog log;
    backend_ = std::make_shared<FakeAudioBackend>([&](auto&, int call) -> Result<FakeStreamSpec> {
      // Calls count from 0: the start is call 0, the configured device is tried again in call 1,
      // and call 2 is the default.
      return call == 1 ? c.configured : FakeStreamSpec{};
    });
    events_ = std::make_shared<RecordingEvents>();
    fs::remove(dir_ / "rec.wav");
    auto handle = start(recording_config(c.device));
    ASSERT_TRUE(handle);
    std::this_thread::sleep_for(200ms);
    backend_->last_stream()->send(capture::input::Error{capture::device_lost_error()});
    ASSERT_TRUE(eventually([&] { return backend_->calls().size() >= 3; }));
    // Taken after the third opening was asked for, so growth from here shows that the default
    // device's sound reaches the file.
    const auto before = written(*handle);
    ASSERT_TRUE(eventually([&] { return written(*handle) > before; }));
    EXPECT_EQ(backend_->live_streams(), 1);
    handle->stop();
    const auto calls = backend_->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].device_id, std::optional<std::string>(c.device));
    EXPECT_EQ(calls[2].device_id, std::nullopt);
    EXPECT_TRUE(errors().empty());
    // Two candidates were tried but one line is logged: a device that opens and then has no usable
    // channels does not count as reopened.
    EXPECT_EQ(log.count("입력 장치 다시 열림: Fake microphone"), 1u);
  }
}

// The buffer that ends the no-signal state arrives while the session is still paused: it is
// metered, not written; the session resumes at the top of the next turn.
TEST_F(CaptureSession, BufferThatEndsTheNoSignalStateIsOnlyMetered) {
  backend_->set_script([](auto&, int) -> Result<FakeStreamSpec> {
    FakeStreamSpec silent;
    // The stream opens normally but sends nothing by itself, so each buffer in this test is one
    // sent by hand.
    silent.delivering = false;
    return silent;
  });
  SessionConfig config = recording_config();
  // Keeps the silent stream from being closed as dead while the test still needs it.
  config.timings.dead_input_after = 20s;
  auto handle = start(std::move(config));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return handle->control()->paused.load(); }));
  // No level has been sent yet, so the first one seen below must come from the buffer sent next.
  ASSERT_TRUE(events_->of<events::Level>().empty());
  backend_->last_stream()->send(capture::input::Samples{std::vector<float>(1066, 0.5f)});
  ASSERT_TRUE(eventually([&] { return !events_->of<events::Level>().empty(); }));
  ASSERT_TRUE(eventually([&] { return !handle->control()->paused.load(); }));
  // Looked at only after the pause has ended, when a wrongly written buffer would already show as
  // 1066 samples.
  EXPECT_EQ(written(*handle), 0u);
  backend_->last_stream()->send(capture::input::Samples{std::vector<float>(320, 0.5f)});
  // Exactly 320: the second buffer is written in full and nothing of the first is added late.
  EXPECT_TRUE(eventually([&] { return written(*handle) == 320; }));
  EXPECT_EQ(handle->stop().samples, 320u);
}

// Each flush of the file reports its own failure: at a pause, periodically, and when the header
// is finished (which reaches the summary without an event).
TEST_F(CaptureSession, FileFailuresKeepTheirOwnTexts) {
  // An interval of 20 s keeps the periodic flush out of a case, leaving the pause or the final
  // header as the first to meet the limit.
  const struct {
    std::string name;
    bool pause;
    std::chrono::milliseconds flush_interval;
    AppError expected;
    bool sent;
  } cases[] = {
      {"pause", true, 20s, io_error("녹음 파일에 쓸 수 없습니다.", "File too large"), true},
      {"periodic", false, 200ms,
       io_error("녹음 파일에 쓸 수 없습니다. 저장 공간을 확인해 주세요.", "File too large"), true},
      {"header", false, 20s, io_error("녹음 파일을 끝맺지 못했습니다.", "File too large"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<RecordingEvents>();
    fs::remove(dir_ / "rec.wav");
    SessionSummary summary;
    {
      // Room for the 44 header bytes and 1000 bytes of data. The limit lasts to the end of the
      // block, past stop(), because the header case fails only there.
      session_test::FileSizeLimit full_disk(1'044);  // less than the writer's buffer
      ASSERT_TRUE(full_disk.ok());
      SessionConfig config = recording_config();
      config.timings.flush_interval = c.flush_interval;
      auto handle = start(std::move(config));
      ASSERT_TRUE(handle);
      std::this_thread::sleep_for(500ms);  // about 16 KB: the buffer holds it all
      if (c.pause) request_pause(*handle);
      // A failed pause or periodic flush ends the session by itself. The header case goes on
      // recording until stop, so waiting here would only run out the time.
      if (c.pause || c.flush_interval < 1s) {
        ASSERT_TRUE(eventually([&] { return handle->is_finished(); }, 5000ms));
      }
      summary = handle->stop();
    }
    ASSERT_TRUE(summary.error);
    EXPECT_EQ(*summary.error, c.expected);
    if (c.sent) {
      ASSERT_EQ(errors().size(), 1u);
      EXPECT_EQ(errors()[0].message, c.expected.message);
    } else {
      EXPECT_TRUE(errors().empty());
    }
  }
}

TEST_F(CaptureSession, PauseHandsOverThePartialChunkAndStopsCountingUntilResumed) {
  // Buffers of 500 samples end on a chunk's end only every 96 buffers: however late the pause
  // comes, a partial chunk is waiting.
  backend_->set_script([](auto&, int) {
    FakeStreamSpec spec;
    spec.frames_per_buffer = 500;
    return Result<FakeStreamSpec>(spec);
  });
  auto handle = start(recording_config());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return written(*handle) > 1920; }));
  request_pause(*handle);
  ASSERT_TRUE(eventually([&] { return handle->control()->paused.load(); }));
  const auto at_pause = written(*handle);
  ASSERT_NE(at_pause % 1920, 0u);
  const auto levels_at_pause = events_->of<events::Level>().size();
  // Levels go on: several buffers are metered while the count stands still.
  ASSERT_TRUE(eventually([&] { return events_->of<events::Level>().size() >= levels_at_pause + 4; }));
  EXPECT_EQ(written(*handle), at_pause);

  {
    const auto calls = chunks_->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().kind, Call::pause);
    const Call& partial = calls[calls.size() - 2];
    EXPECT_EQ(partial.kind, Call::chunk);
    EXPECT_LT(partial.samples, 1920u);
    EXPECT_EQ(partial.start + partial.samples, at_pause);
    EXPECT_EQ(header_data_size(dir_ / "rec.wav"), 0u);  // flushed to disk, header not yet final
    EXPECT_EQ(fs::file_size(dir_ / "rec.wav"), 44 + 2 * at_pause);
  }
  for (const auto& s : events_->of<events::RecordingState>()) {
    if (s.state == RecordingPhase::paused) {
      EXPECT_DOUBLE_EQ(s.elapsed_sec, at_pause / 16000.0);
    }
  }

  request_resume(*handle);
  ASSERT_TRUE(eventually([&] { return written(*handle) > at_pause; }));
  EXPECT_FALSE(handle->control()->paused.load());
  const SessionSummary summary = handle->stop();
  const auto phases = events_->phases();
  EXPECT_NE(std::find(phases.begin(), phases.end(), RecordingPhase::paused), phases.end());
  const auto calls = chunks_->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.kind == Call::resume; }),
            1);
  expect_contiguous_chunks();
  EXPECT_EQ(fs::file_size(dir_ / "rec.wav"), 44 + 2 * summary.samples);
}

// The opposite of a stop while recording: buffers that arrive during the pause must not be written
// when the session drains its queue at the end.
TEST_F(CaptureSession, StopWhilePausedDiscardsWhatIsQueued) {
  auto handle = start(recording_config());
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(300ms);
  request_pause(*handle);
  ASSERT_TRUE(eventually([&] { return handle->control()->paused.load(); }));
  const auto at_pause = written(*handle);
  std::this_thread::sleep_for(200ms);
  const SessionSummary summary = handle->stop();
  EXPECT_EQ(summary.samples, at_pause);
  const auto states = events_->of<events::RecordingState>();
  EXPECT_EQ(states.back().state, RecordingPhase::stopped);
  // The report before the last is a paused one, so stopping adds no time to it.
  EXPECT_DOUBLE_EQ(states.back().elapsed_sec, states[states.size() - 2].elapsed_sec);
}

TEST_F(CaptureSession, PauseAndResumeBeforeTheThreadWakesChangeNothing) {
  auto handle = start(recording_config());
  ASSERT_TRUE(handle);
  // Holds the capture thread inside the sink so that both requests are made before it can look at
  // the flag. A request sets a flag and is not queued as a command, so the resume cancels the
  // pause and neither the sink nor the page hears of it.
  chunks_->hold();
  ASSERT_TRUE(chunks_->wait_held(2000ms));
  request_pause(*handle);
  request_resume(*handle);
  chunks_->release();
  // Gives the thread time to act on a leftover request before stop could hide it.
  std::this_thread::sleep_for(300ms);
  handle->stop();
  for (const Call& c : chunks_->calls()) {
    EXPECT_NE(c.kind, Call::pause);
    EXPECT_NE(c.kind, Call::resume);
  }
  const auto phases = events_->phases();
  EXPECT_EQ(std::find(phases.begin(), phases.end(), RecordingPhase::paused), phases.end());
}

TEST_F(CaptureSession, SilentInputEntersNoSignalAndRetriesTheConfiguredThenTheDefaultDevice) {
  CapturingLog log;
  backend_->set_script([](auto&, int call) -> Result<FakeStreamSpec> {
    // Only the first opening succeeds, with a stream that stays silent; later ones fail, so the
    // session stays in its retry cycle until it is stopped.
    if (call > 0) return tl::unexpected(capture::device_not_found_error());
    FakeStreamSpec silent;
    silent.delivering = false;
    return silent;
  });
  auto handle = start(recording_config("pulse:dev"));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return !errors().empty(); }));
  EXPECT_TRUE(handle->control()->no_signal.load());
  EXPECT_TRUE(eventually([&] { return handle->control()->paused.load(); }, 500ms));
  // Closed after dead_input_after, then an attempt every reopen_interval.
  ASSERT_TRUE(eventually([&] { return backend_->calls().size() >= 7; }, 4000ms));
  // Seven calls are the start and three rounds of two candidates, all failed, and the silent
  // stream was closed before them.
  EXPECT_EQ(backend_->live_streams(), 0);
  handle->stop();

  const auto calls = backend_->calls();
  for (std::size_t i = 1; i < calls.size(); ++i) {
    // Each round asks for the configured device and then for the default, so odd calls carry
    // pulse:dev and even ones carry none.
    EXPECT_EQ(calls[i].device_id, i % 2 == 1 ? std::optional<std::string>("pulse:dev")
                                             : std::optional<std::string>())
        << i;
  }
  // One error for the whole outage; the failed rounds that follow add none.
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].code, "device_lost");
  EXPECT_EQ(errors()[0].message, kNoSound.message);
  EXPECT_EQ(log.count("장치를 열었지만 소리가 오지 않습니다"), 1u);
  const auto phases = events_->phases();
  // State reports go on during the outage, now as paused.
  EXPECT_GE(std::count(phases.begin(), phases.end(), RecordingPhase::paused), 3);
}

TEST_F(CaptureSession, LostInputIsReopenedAtOnceWithoutTellingThePage) {
  CapturingLog log;
  auto handle = start(recording_config());
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(300ms);
  // An error from the audio layer.
  backend_->last_stream()->send(capture::input::Error{capture::device_lost_error()});
  ASSERT_TRUE(backend_->wait_for_streams(2, 2000ms));
  // Waits for more than 3200 new samples, 200 ms of sound, which shows that the new stream is
  // really being recorded before the next fault is made.
  const auto after_error = written(*handle);
  ASSERT_TRUE(eventually([&] { return written(*handle) > after_error + 3200; }));
  // A gap in the data of more than no_sound_after.
  backend_->last_stream()->set_delivering(false);
  ASSERT_TRUE(backend_->wait_for_streams(3, 2000ms));
  const auto after_gap = written(*handle);
  ASSERT_TRUE(eventually([&] { return written(*handle) > after_gap + 3200; }));
  handle->stop();

  EXPECT_TRUE(errors().empty());
  // A gap is treated as a lost device, so both faults log the same text; the next check shows that
  // just one of them was a gap.
  EXPECT_EQ(log.count("입력이 끊겨 다시 열었습니다: " + capture::device_lost_error().message), 2u);
  EXPECT_EQ(log.count("입력 장치에서 소리가 오지 않습니다"), 1u);
  EXPECT_EQ(log.count("입력 장치 다시 열림: Fake microphone"), 2u);
  expect_contiguous_chunks();
  const auto phases = events_->phases();
  EXPECT_EQ(std::find(phases.begin(), phases.end(), RecordingPhase::paused), phases.end());
}

TEST_F(CaptureSession, UnrepairedFaultIsReportedOnceAndRecordingResumesWhenSoundReturns) {
  // Atomic because the script reads it on the capture thread while the test changes it.
  std::atomic<bool> device_back{false};
  backend_->set_script([&](auto&, int call) -> Result<FakeStreamSpec> {
    if (call > 0 && !device_back) return tl::unexpected(capture::device_not_found_error());
    return FakeStreamSpec{};
  });
  auto handle = start(recording_config());
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(300ms);
  backend_->last_stream()->send(capture::input::Error{capture::permission_denied_error()});
  ASSERT_TRUE(eventually([&] { return !errors().empty(); }));
  // The reported error is the fault that stopped the input, not the device-not-found error of the
  // failed attempt to reopen.
  EXPECT_EQ(errors()[0].code, "permission_denied");
  EXPECT_EQ(errors()[0].message, capture::permission_denied_error().message);
  ASSERT_TRUE(eventually([&] { return handle->control()->paused.load(); }));
  EXPECT_TRUE(handle->control()->no_signal.load());
  const auto in_fault = written(*handle);
  // At a reopen_interval of 300 ms, about two rounds fit in.
  std::this_thread::sleep_for(700ms);  // a few failing attempts, all silent
  EXPECT_EQ(written(*handle), in_fault);

  device_back = true;
  ASSERT_TRUE(eventually([&] { return written(*handle) > in_fault; }));
  EXPECT_FALSE(handle->control()->no_signal.load());
  EXPECT_FALSE(handle->control()->paused.load());
  handle->stop();
  EXPECT_EQ(errors().size(), 1u);
  const auto phases = events_->phases();
  ASSERT_GE(phases.size(), 3u);
  // The last phase is the stop; the one before it shows that the page was told of the return to
  // recording.
  EXPECT_EQ(phases[phases.size() - 2], RecordingPhase::recording);
  expect_contiguous_chunks();
}

TEST_F(CaptureSession, SecondFaultSoonAfterAnImmediateReopenWaitsForTheNextCycle) {
  auto handle = start(recording_config());
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(250ms);
  backend_->last_stream()->send(capture::input::Error{capture::device_lost_error()});
  ASSERT_TRUE(backend_->wait_for_streams(2, 2000ms));
  // Has a text of its own, so the report can be traced to this fault and not to the first, which
  // was repaired and stays unreported.
  const AppError second{ErrorCode::device_lost, "second fault"};
  backend_->last_stream()->send(capture::input::Error{second});
  ASSERT_TRUE(eventually([&] { return !errors().empty(); }));
  // Well under the 300 ms reopen_interval: an immediate attempt would show by now, a regular one
  // would not.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(backend_->calls().size(), 2u);  // no immediate attempt
  EXPECT_EQ(backend_->live_streams(), 0);
  EXPECT_TRUE(backend_->wait_for_streams(3, 2000ms));  // the no-stream cycle
  handle->stop();
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].message, "second fault");
}

TEST_F(CaptureSession, ResumeInNoSignalReopensAtOnceWhenNoStreamIsOpen) {
  std::atomic<bool> device_back{false};
  backend_->set_script([&](auto&, int call) -> Result<FakeStreamSpec> {
    if (call > 0 && !device_back) return tl::unexpected(capture::device_not_found_error());
    return FakeStreamSpec{};
  });
  SessionConfig config = recording_config();
  // With 20 s between attempts, an opening within the next second can only come from the resume.
  config.timings.reopen_interval = 20s;
  auto handle = start(std::move(config));
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(250ms);
  backend_->last_stream()->send(capture::input::Error{capture::device_lost_error()});
  ASSERT_TRUE(eventually([&] { return handle->control()->no_signal.load(); }));
  // Read before device_back is set, so the single extra call below is the configured device
  // opening at the first try.
  const auto attempts = backend_->calls().size();
  device_back = true;
  request_resume(*handle);
  EXPECT_TRUE(backend_->wait_for_streams(2, 1000ms));
  EXPECT_EQ(backend_->calls().size(), attempts + 1);
  // The request is cleared once served; left set, it would ask for another reopening later.
  EXPECT_FALSE(handle->control()->reopen_now.load());
  handle->stop();
}

TEST_F(CaptureSession, ResumeWithASilentStreamStillOpenWaitsForItsClosing) {
  std::atomic<int> opens{0};
  backend_->set_script([&](auto&, int) -> Result<FakeStreamSpec> {
    ++opens;
    FakeStreamSpec silent;
    silent.delivering = false;
    return silent;
  });
  SessionConfig config = recording_config();
  config.timings.reopen_interval = 20s;
  auto handle = start(std::move(config));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return handle->control()->no_signal.load(); }));
  request_resume(*handle);
  // no_signal comes after about 400 ms, so the look below falls near 700 ms, before the stream is
  // closed as dead at 1200 ms.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(opens.load(), 1);  // the silent stream is still open
  EXPECT_TRUE(backend_->wait_for_streams(2, 2000ms));  // closed when dead, reopened that turn
  handle->stop();
}

TEST_F(CaptureSession, BuffersOfReplacedStreamsAreIgnored) {
  auto handle = start(recording_config());
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(250ms);
  // Keeps the first stream at hand so that it can still send after the session has replaced it.
  const auto old_stream = backend_->last_stream();
  // The replacement is silent, so any growth of the written count could only come from the old
  // stream.
  backend_->set_script([](auto&, int) -> Result<FakeStreamSpec> {
    FakeStreamSpec silent;
    silent.delivering = false;
    return silent;
  });
  old_stream->send(capture::input::Error{capture::device_lost_error()});
  ASSERT_TRUE(backend_->wait_for_streams(2, 2000ms));
  // Lets buffers that were queued before the change settle, so that `before` is a steady figure.
  std::this_thread::sleep_for(100ms);
  const auto before = written(*handle);
  old_stream->send(capture::input::Samples{std::vector<float>(3200, 0.5f)});
  old_stream->send(capture::input::Error{capture::device_lost_error()});
  // With the 100 ms above, this stays under no_sound_after of 400 ms, so the silent new stream has
  // not caused a fault of its own when the checks run.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(written(*handle), before);
  EXPECT_EQ(backend_->calls().size(), 2u);
  handle->stop();
  EXPECT_TRUE(errors().empty());
}

TEST_F(CaptureSession, FullDiskEndsTheSessionWithTheDataItCountedInTheHeader) {
  SessionSummary summary;
  {
    // Room for the 44 header bytes and 10000 bytes of data, which is 5000 samples.
    session_test::FileSizeLimit full_disk(10'044);
    ASSERT_TRUE(full_disk.ok());
    auto handle = start(recording_config());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(eventually([&] { return handle->is_finished(); }, 5000ms));
    // The thread has already ended; stop still joins it and collects the summary it left.
    summary = handle->stop();
  }

  const AppError expected =
      io_error("녹음 파일에 쓸 수 없습니다. 저장 공간을 확인해 주세요.", "File too large");
  ASSERT_TRUE(summary.error);
  EXPECT_EQ(*summary.error, expected);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].code, "io");
  EXPECT_EQ(errors()[0].message, expected.message);
  EXPECT_EQ(events_->phases().back(), RecordingPhase::stopped);
  EXPECT_EQ(fs::file_size(dir_ / "rec.wav"), 10'044u);
  // The header gives the bytes that fitted, so the file stays consistent although its last write
  // failed.
  EXPECT_EQ(header_data_size(dir_ / "rec.wav"), 10'000u);
  EXPECT_EQ(chunks_->calls().back().kind, Call::finish);
}

// Without a file path, a chunk sink or emit_state, the session only meters its input; samples are
// still counted for the summary.
TEST_F(CaptureSession, LevelMonitorReportsLevelsOnly) {
  SessionConfig config;
  config.timings = fast_timings();
  auto handle = start(std::move(config));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(eventually([&] { return events_->of<events::Level>().size() >= 5; }));
  const SessionSummary summary = handle->stop();
  EXPECT_GT(summary.samples, 0u);
  EXPECT_FALSE(summary.file_path);
  EXPECT_TRUE(events_->of<events::RecordingState>().empty());
  EXPECT_TRUE(fs::is_empty(dir_));
  const auto level = events_->of<events::Level>().front();
  // The signal is constant, so its rms equals its peak.
  EXPECT_FLOAT_EQ(level.rms, 0.25f);
  EXPECT_FLOAT_EQ(level.peak, 0.25f);
}

// The exception thrown in the sink ends the capture thread and is stored in the result promise.
// stop() meets it there and returns a fresh summary, which has no path and no samples even though
// the file exists.
TEST(RecorderHandleControl, SinkThatThrowsGivesTheAbnormalEndAndTheFileStays) {
  session_test::TempDir temp;
  const fs::path dir = temp.path();
  auto backend = std::make_shared<FakeAudioBackend>();
  auto chunks = std::make_shared<RecordingChunks>();
  chunks->throw_on_chunk();
  SessionConfig config;
  config.file_path = dir / "rec.wav";
  config.timings = fast_timings();
  config.chunk_sink = chunks;
  auto handle = spawn_capture_session(backend, std::make_shared<RecordingEvents>(), config);
  ASSERT_TRUE(handle);
  // A stored exception makes the result ready just as a summary does, so a failed session also
  // counts as finished.
  ASSERT_TRUE(eventually([&] { return handle->is_finished(); }));
  const SessionSummary summary = handle->stop();
  EXPECT_TRUE(is_abnormal_end(summary));
  EXPECT_EQ(summary.error, input_open_failed("녹음 스레드가 비정상 종료했습니다"));
  EXPECT_FALSE(summary.file_path);
  EXPECT_EQ(summary.samples, 0u);
  EXPECT_TRUE(fs::exists(dir / "rec.wav"));
  EXPECT_EQ(backend->live_streams(), 0);
  EXPECT_TRUE(is_abnormal_end(handle->stop()));  // no thread any more
}

TEST(RecorderHandleControl, FullQueueDropsWithAWarningAndNeverBlocksTheSender) {
  CapturingLog log;
  auto backend = std::make_shared<FakeAudioBackend>();
  auto chunks = std::make_shared<RecordingChunks>();
  SessionConfig config;
  config.timings = fast_timings();
  config.chunk_sink = chunks;
  // The process id keeps test runs side by side apart, since a file that already exists would make
  // the start fail.
  config.file_path = fs::temp_directory_path() /
                     ("quorvel-flood-" + std::to_string(::getpid()) + ".wav");
  auto handle = spawn_capture_session(backend, std::make_shared<RecordingEvents>(), config);
  ASSERT_TRUE(handle);
  chunks->hold();
  ASSERT_TRUE(chunks->wait_held(2000ms));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 600; ++i) {
    backend->last_stream()->send(capture::input::Samples{std::vector<float>(320, 0.1f)});
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // 600 sent and at least 88 dropped: no more than 512 got into the queue while its reader was
  // held.
  EXPECT_GE(log.count("WARN quorvel_lib::session 입력 대기열이 가득 차 소리를 버렸습니다"), 88u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    chunks->release();
  });
  // The wake finds no room in the queue, so stopping relies on the flag that was set before it.
  const SessionSummary summary = handle->stop();  // the queue is full when it is asked to stop
  releaser.join();
  EXPECT_FALSE(summary.error);
  const std::size_t warnings = log.count("입력 대기열이 가득 차");
  // The channel is closed once the session ends, so a late buffer is refused without another
  // warning.
  backend->last_stream()->send(capture::input::Samples{std::vector<float>(320, 0.1f)});
  EXPECT_EQ(log.count("입력 대기열이 가득 차"), warnings);  // after the end: dropped silently
  fs::remove(*config.file_path);
}

// Nothing calls stop here; the handle's destructor does at the end of the block and joins the
// thread, so the file can be checked straight after it.
TEST(RecorderHandleControl, DroppingAHandleStopsTheThreadAndFinishesTheFile) {
  auto backend = std::make_shared<FakeAudioBackend>();
  SessionConfig config;
  config.timings = fast_timings();
  config.file_path = fs::temp_directory_path() /
                     ("quorvel-drop-" + std::to_string(::getpid()) + ".wav");
  {
    auto handle = spawn_capture_session(backend, std::make_shared<RecordingEvents>(), config);
    ASSERT_TRUE(handle);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(backend->live_streams(), 0);
  const auto size = fs::file_size(*config.file_path);
  EXPECT_GT(size, 44u);
  EXPECT_EQ(header_data_size(*config.file_path), size - 44);
  fs::remove(*config.file_path);
}

}  // namespace
}  // namespace quorvel::session
