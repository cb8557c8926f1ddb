/*
 * Runs finish_recording and restore_level_monitor against capture sessions fed by a fake audio
 * backend, with real WAV files in a temporary folder. The fixture starts a recording into
 * activity_, the test lets it run or waits for its thread to end, and finish_recording then
 * empties the slot. What follows is checked in three places: the queue double, the recorded events
 * and the file on disk. Sound arrives in real time, so the tests sleep and compare durations with
 * loose limits, except where the length can be computed from the file.
 */
#include "recorder/finish_recording.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "capture/fake_backend.hpp"
#include "capture/device_id.hpp"
#include "capture/input_error.hpp"
#include "session/session_test_support.hpp"

namespace quorvel::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::FakeAudioBackend;
using capture::FakeStreamSpec;
using session_test::CapturingLog;
using session_test::RecordingChunks;
using session_test::RecordingEvents;

// Stands in for the upload queue. It stores the recording before returning the preset result, so a
// test can see what was handed over even when the save is made to fail.
class QueueDouble final : public FinishedRecordingQueue {
 public:
  Status queue_finished_recording(FinishedRecording recording) override {
    queued.push_back(std::move(recording));
    return result;
  }
  std::vector<FinishedRecording> queued;
  Status result;
};

// Intervals of 200 ms let several flushes happen within the second of sound that the abnormal-end
// test records.
session::SessionTimings timings() {
  session::SessionTimings t;
  t.status_interval = 200ms;
  t.flush_interval = 200ms;
  return t;
}

// Reads only the 44 header bytes. In a shorter or absent file the rest of the buffer stays zero,
// and the callers assert that a header was found.
std::optional<audio::WavHeaderInfo> header_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(44);
  in.read(reinterpret_cast<char*>(bytes.data()), 44);
  return audio::read_wav_header(bytes);
}

class FinishRecording : public ::testing::Test {
 protected:
  fs::path wav() const { return dir_ / "rec_e_c.wav"; }

  // A running consultation recording in `activity`.
  void start_recording(std::shared_ptr<audio::ChunkSink> sink = nullptr) {
    session::SessionConfig config;
    config.file_path = wav();
    config.timings = timings();
    config.chunk_sink = std::move(sink);
    config.emit_state = true;
    auto handle = session::spawn_capture_session(backend_, events_, config);
    ASSERT_TRUE(handle) << handle.error().message;
    // The spaces around the token are deliberate input: the queue must receive it untrimmed.
    activity_ = RecordingSession{std::move(*handle), "c-1", "e-1", "2024-05-01T01:02:03Z", wav(),
                                 "https://clinic.example", " token "};
  }
  void wait_until_thread_ended() {
    auto& recording = std::get<RecordingSession>(*activity_);
    // Waits at most 500 times 10 ms, about 5 seconds, so a thread that never ends fails the test
    // instead of hanging it.
    for (int i = 0; i < 500 && !recording.handle.is_finished(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(recording.handle.is_finished());
  }
  std::vector<events::UploadState> upload_events() const {
    return events_->of<events::UploadState>();
  }

  // Members are destroyed in reverse order: activity_ goes first, ending a session still running,
  // and the folder goes last. dir_ is initialised from temp_ and must stay below it.
  session_test::TempDir temp_;
  fs::path dir_ = temp_.path();
  std::shared_ptr<FakeAudioBackend> backend_ = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  QueueDouble queue_;
  std::optional<Activity> activity_;
};

TEST_F(FinishRecording, WithoutARecordingChangesNothing) {
  const AppError expected{ErrorCode::not_recording, "진행 중인 녹음이 없습니다."};
  auto empty = finish_recording(activity_, *events_, queue_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), expected);

  session::SessionConfig config;
  config.timings = timings();
  // Kind 0 puts a monitor in the slot and kind 1 a clip; neither is a recording, so both must be
  // refused.
  for (int kind = 0; kind < 2; ++kind) {
    auto handle = session::spawn_capture_session(backend_, events_, config);
    ASSERT_TRUE(handle);
    if (kind == 0) {
      activity_ = MonitorSession{std::move(*handle)};
    } else {
      activity_ = ClipSession{std::move(*handle), dir_ / "clip.wav"};
    }
    auto result = finish_recording(activity_, *events_, queue_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
    ASSERT_TRUE(activity_);
    // The monitor is alternative 1 of Activity and the clip alternative 2, hence kind + 1.
    // Reordering the variant breaks this check.
    EXPECT_EQ(activity_->index(), static_cast<std::size_t>(kind + 1));
    // The refusal must come before any stop: the session is still in its slot and still running.
    std::visit([](auto& a) { EXPECT_FALSE(a.handle.is_finished()); }, *activity_);
  }
  EXPECT_TRUE(queue_.queued.empty());
  EXPECT_TRUE(upload_events().empty());
}

TEST_F(FinishRecording, QueuesARecordingWithSound) {
  start_recording();
  std::this_thread::sleep_for(300ms);
  auto stopped = finish_recording(activity_, *events_, queue_);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_FALSE(activity_);
  EXPECT_EQ(stopped->client_id, "c-1");
  EXPECT_EQ(stopped->file_path, wav().string());
  // About 300 ms were recorded; the limit of 0.1 leaves room for a slow start.
  EXPECT_GT(stopped->duration_sec, 0.1);
  ASSERT_EQ(queue_.queued.size(), 1u);
  const FinishedRecording& item = queue_.queued[0];
  EXPECT_EQ(item.client_id, "c-1");
  EXPECT_EQ(item.encounter_id, "e-1");
  EXPECT_EQ(item.duration_sec, stopped->duration_sec);
  EXPECT_EQ(item.created_at, "2024-05-01T01:02:03Z");
  EXPECT_EQ(item.server_url, "https://clinic.example");
  EXPECT_EQ(item.token, " token ");
  EXPECT_TRUE(upload_events().empty());  // pending is the queue's to send
  // The capture thread had finished the file before the recording was queued.
  EXPECT_EQ(events_->phases().back(), RecordingPhase::stopped);
  const auto header = header_of(wav());
  ASSERT_TRUE(header);
  // The header must declare just the bytes that follow it, or a receiver would take the sound to
  // be shorter or longer than it is.
  EXPECT_EQ(header->data_size, fs::file_size(wav()) - 44);
}

TEST_F(FinishRecording, DeletesARecordingWithoutSound) {
  // The stream opens but delivers nothing, so the thread ends without an error and with zero
  // samples. This reaches the deletion through summary.samples, not through the length of the
  // file.
  backend_->set_script([](auto&, int) -> Result<FakeStreamSpec> {
    FakeStreamSpec silent;
    silent.delivering = false;
    return silent;
  });
  start_recording();
  std::this_thread::sleep_for(100ms);
  auto stopped = finish_recording(activity_, *events_, queue_);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(activity_);
  EXPECT_EQ(stopped->duration_sec, 0.0);
  EXPECT_EQ(stopped->file_path, wav().string());
  EXPECT_FALSE(fs::exists(wav()));
  EXPECT_TRUE(queue_.queued.empty());
  // Exactly one event: the failure is sent by finish_recording itself, since the queue never hears
  // of this recording.
  ASSERT_EQ(upload_events().size(), 1u);
  const auto e = upload_events()[0];
  EXPECT_EQ(e.client_id, "c-1");
  EXPECT_EQ(e.encounter_id, "e-1");
  EXPECT_EQ(e.state, UploadPhase::failed);
  EXPECT_EQ(e.error, "녹음된 소리가 없어 올리지 않았습니다.");
}

TEST_F(FinishRecording, PassesOnAFailedSaveAndStillEmptiesTheActivity) {
  queue_.result =
      fail(io_error("업로드 대기 목록을 저장할 수 없습니다.", "Read-only file system"));
  start_recording();
  std::this_thread::sleep_for(200ms);
  auto stopped = finish_recording(activity_, *events_, queue_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), queue_.result.error());
  EXPECT_FALSE(activity_);
  // The hand-over was attempted once, and the double keeps the item although it reported an error.
  EXPECT_EQ(queue_.queued.size(), 1u);
  // Only a recording without sound is deleted; after a failed save the file is the remaining copy
  // of the sound.
  EXPECT_TRUE(fs::exists(wav()));
  EXPECT_TRUE(upload_events().empty());
}

TEST_F(FinishRecording, QueuesARecordingWhoseThreadEndedOnAFullDisk) {
  {
    // 8,044 is the 44 header bytes plus 8,000 bytes of sound: 4,000 samples of two bytes, or 0.25
    // seconds at 16,000 samples a second. The block ends the limit before finish_recording runs.
    session_test::FileSizeLimit full_disk(8'044);
    ASSERT_TRUE(full_disk.ok());
    start_recording();
    wait_until_thread_ended();
  }
  auto stopped = finish_recording(activity_, *events_, queue_);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(queue_.queued.size(), 1u);
  EXPECT_GT(queue_.queued[0].duration_sec, 0.0);
  // The length is what reached the disk, not what the thread counted before the disk filled.
  const auto header = header_of(wav());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->data_size, fs::file_size(wav()) - 44);
  // The division by two is done in whole numbers, as in sound_on_disk, so an odd last byte does
  // not count as a sample.
  EXPECT_DOUBLE_EQ(queue_.queued[0].duration_sec, (header->data_size / 2) / 16000.0);
  EXPECT_DOUBLE_EQ(stopped->duration_sec, queue_.queued[0].duration_sec);
}

TEST_F(FinishRecording, KeepsAndQueuesTheFileOfAThreadThatEndedAbnormally) {
  // The sink fails after a second of sound, when periodic flushes have put sound in the file.
  struct FailingSink final : audio::ChunkSink {
    void on_chunk(std::vector<std::uint8_t>, std::uint64_t start) override {
      // start is a position in samples, and 16000 is one second. Earlier chunks pass, so the file
      // already holds sound when the exception ends the thread.
      if (start >= 16000) throw std::runtime_error("sink failed");
    }
    void on_pause() override {}
    void on_resume() override {}
    void on_finish() override {}
  };
  start_recording(std::make_shared<FailingSink>());
  wait_until_thread_ended();

  auto stopped = finish_recording(activity_, *events_, queue_);
  ASSERT_TRUE(stopped) << stopped.error().message;
  ASSERT_TRUE(fs::exists(wav()));
  const auto header = header_of(wav());
  ASSERT_TRUE(header);
  // Taken from the file's length and not from the header, so that the next checks show the header
  // was mended to match.
  const auto data = fs::file_size(wav()) - 44;
  EXPECT_GT(data, 0u);
  EXPECT_EQ(header->data_size, data);  // repaired now, not only at the next start
  ASSERT_EQ(queue_.queued.size(), 1u);
  // The thread's own summary cannot be relied on after an abnormal end, so the expected duration
  // comes from the bytes on disk.
  EXPECT_DOUBLE_EQ(queue_.queued[0].duration_sec, (data / 2) / 16000.0);
  EXPECT_DOUBLE_EQ(stopped->duration_sec, queue_.queued[0].duration_sec);
  EXPECT_TRUE(upload_events().empty());
}

// Goes through the outcomes in order on the same slots: no device remembered, a successful start,
// a slot already taken, and a start that fails. Each step relies on the state left by the one
// before.
TEST(RestoreLevelMonitor, StartsTheMonitorOnlyWhenWantedAndTheMicrophoneIsFree) {
  CapturingLog log;
  auto backend = std::make_shared<FakeAudioBackend>();
  auto events = std::make_shared<RecordingEvents>();
  RecorderSlots slots;

  restore_level_monitor(slots, backend, events, timings());  // no monitor wanted
  EXPECT_FALSE(slots.activity);
  EXPECT_TRUE(backend->calls().empty());

  slots.monitor_device = MonitorDevice{"pulse:usb"};
  restore_level_monitor(slots, backend, events, timings());
  ASSERT_TRUE(slots.activity);
  EXPECT_TRUE(std::holds_alternative<MonitorSession>(*slots.activity));
  ASSERT_TRUE(slots.monitor_device);
  EXPECT_EQ(slots.monitor_device->device_id, "pulse:usb");
  EXPECT_EQ(backend->calls().at(0).device_id, "pulse:usb");

  restore_level_monitor(slots, backend, events, timings());  // the microphone is taken
  // Still the one call from the successful start: an occupied slot returns before the backend is
  // asked.
  EXPECT_EQ(backend->calls().size(), 1u);
  // Empties the slot but leaves monitor_device set, so the next call does try to start and meets
  // the failing script.
  slots.activity.reset();

  backend->set_script([](auto&, int) -> Result<FakeStreamSpec> {
    return tl::unexpected(capture::device_not_found_error());
  });
  restore_level_monitor(slots, backend, events, timings());
  EXPECT_FALSE(slots.activity);
  // Forgetting the device means a later call returns at once instead of repeating the failed
  // start.
  EXPECT_FALSE(slots.monitor_device);
  EXPECT_EQ(log.count("WARN quorvel_lib::recorder 입력 크기 보기를 다시 켜지 못했습니다: " +
                      capture::device_not_found_error().message),
            1u);
  // Neither the monitor that was reset nor the failed start may leave a stream open.
  EXPECT_EQ(backend->live_streams(), 0);
}

}  // namespace
}  // namespace quorvel::recorder
