/*
 * Runs the real set-up step against temporary folders and checks what it leaves on disk, in the
 * returned SetupDone and in the state registry. The tests cover folder creation and its errors,
 * the stop when another copy holds the lock, the registered states, the removal of old clips and
 * the production durations. Most go through run_setup, which fills in only the data folder, so no
 * audio or screen source is involved.
 */
#include "app/setup.hpp"

#include "app/exit_handler.hpp"
#include "commands/recorder_state.hpp"
#include "screen_capture/capture_state.hpp"
#include "test_support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

Result<SetupDone> run_setup(const fs::path& data_dir,
                            std::unique_ptr<instance::InstanceLock> early = nullptr,
                            shell::StateRegistry* states = nullptr) {
  // Shared by the calls that pass no registry and kept between them. As a registry keeps its first
  // value, a test that inspects registered states must pass a registry of its own.
  static shell::StateRegistry shared;
  shell::StateRegistry& registry = states ? *states : shared;
  SetupOptions options;
  options.data_dir = data_dir;
  // The empty emitter is an expired weak pointer, so set-up has to work with no one to deliver
  // events to.
  return setup_app(std::move(options), SetupTarget{registry, {}}, std::move(early));
}

TEST(SetupApp, PreparesTheDataFolderOrFailsWithTheSetupError) {
  struct Case {
    const char* name;
    // Runs before set-up and brings root into the state the case needs.
    std::function<void(const fs::path&)> arrange;  // the data folder is root/app
    std::optional<std::string> error;
  } cases[] = {
      {"fresh", [](const fs::path&) {}, std::nullopt},
      {"everything there", [](const fs::path& r) { fs::create_directories(r / "app/clips"); },
       std::nullopt},
      {"a file as the data folder", [](const fs::path& r) { std::ofstream(r / "app") << "x"; },
       "앱 자료 폴더를 만들 수 없습니다. (Not a directory)"},
      {"a file as recordings",
       [](const fs::path& r) {
         // The data folder itself is fine here, so the error must come from creating a subfolder
         // in it. The message is the same as in the case above.
         fs::create_directories(r / "app");
         std::ofstream(r / "app/recordings") << "x";
       },
       "앱 자료 폴더를 만들 수 없습니다. (Not a directory)"},
  };
  for (const auto& c : cases) {
    TempDir root;
    c.arrange(root.path());
    auto done = run_setup(root.path() / "app");
    // Success is expected exactly when the case names no error; the assertion also guards the
    // error() and -> accesses below.
    ASSERT_EQ(done.has_value(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(done.error().code, ErrorCode::io) << c.name;
      EXPECT_EQ(done.error().message, *c.error) << c.name;
      continue;
    }
    EXPECT_FALSE(done->another_copy_runs()) << c.name;
    for (auto sub : {"recordings", "clips", "captures"}) {
      EXPECT_TRUE(fs::is_directory(root.path() / "app" / sub)) << c.name << " " << sub;
    }
  }
}

TEST(SetupApp, StopsBeforeTheDataFolderWhenAnotherCopyHoldsTheLock) {
  TempDir root;
  auto data = root.path() / "app";
  fs::create_directories(data / "recordings");
  // The first copy: it holds the lock and records into a file that, to anybody else, looks cut
  // off by a crash (the upload service would repair and queue it).
  auto first = instance::InstanceLock::acquire(data);
  ASSERT_TRUE(first && first->second);
  // Four bytes are far less than a WAV header. The size and write time checked at the end show
  // whether anybody repaired the file.
  std::ofstream(data / "recordings/rec_1.wav") << "RIFF";
  auto before = fs::last_write_time(data / "recordings/rec_1.wav");

  // The second copy, in a process of its own (flock locks belong to the open file, so one
  // process could not see its own lock as held).
  pid_t pid = ::fork();
  if (pid == 0) {
    bool held = false;
    auto early = take_early_lock(data, held);
    // Code 2 means the early attempt went wrong: it must report the lock as held elsewhere and
    // return none. Code 1, below, stands for the full set-up.
    if (!held || early) ::_exit(2);
    // Passes no early lock, so set-up makes its own attempt. Finding another copy is a successful
    // result with a null lock, not an error, and no upload service may have been started.
    auto second = run_setup(data);
    ::_exit(second && second->another_copy_runs() && !second->uploads ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fs::last_write_time(data / "recordings/rec_1.wav"), before);
  EXPECT_EQ(fs::file_size(data / "recordings/rec_1.wav"), 4u);
  // The upload queue file would be a trace of the second copy having gone past the lock.
  EXPECT_FALSE(fs::exists(data / "uploads.json"));

  // No early lock where there is no folder yet: nothing is created.
  bool held = true;
  // held starts as true, so the next check proves that the function resets it even when the folder
  // is missing.
  EXPECT_FALSE(take_early_lock(root.path() / "missing", held));
  EXPECT_FALSE(held);
  EXPECT_FALSE(fs::exists(root.path() / "missing"));
}

TEST(SetupApp, StartsTheUploadServiceAndRegistersTheRecorder) {
  TempDir root;
  shell::StateRegistry registry;
  auto done = run_setup(root.path() / "app", nullptr, &registry);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(done->uploads);
  EXPECT_EQ(done->uploads->data_dir(), root.path() / "app");
  EXPECT_TRUE(done->runtime.has_value());
  EXPECT_TRUE(done->events);
  auto recorder = registry.get<commands::RecorderState>();
  ASSERT_TRUE(recorder);
  EXPECT_EQ(recorder->data_dir, root.path() / "app");
  // Both must point to the same service: the exit handler reaches it through the recorder state to
  // abort its uploads.
  EXPECT_EQ(recorder->uploads, done->uploads);
  auto capture = registry.get<screen_capture::CaptureState>();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->data_dir, root.path() / "app");
  EXPECT_FALSE(capture->busy.load());
  // At exit with nothing running, the exit handler changes nothing.
  on_run_event(registry, RunEvent::exit);
  // Also shows that set-up alone, with nothing to queue, writes no queue file.
  EXPECT_FALSE(fs::exists(root.path() / "app/uploads.json"));
}

TEST(SetupApp, RemovesVoiceClipsOlderThanADay) {
  TempDir root;
  const auto clips = root.path() / "app/clips";
  fs::create_directories(clips);
  std::ofstream(clips / "old.wav") << "x";
  std::ofstream(clips / "recent.wav") << "x";
  const auto now = fs::file_time_type::clock::now();
  // Both files were created a moment ago, so their age comes from the write time set here. 25 and
  // 23 hours lie on either side of the one-day limit.
  fs::last_write_time(clips / "old.wav", now - std::chrono::hours(25));
  fs::last_write_time(clips / "recent.wav", now - std::chrono::hours(23));
  shell::StateRegistry registry;
  auto done = run_setup(root.path() / "app", nullptr, &registry);
  ASSERT_TRUE(done) << done.error().message;
  // Checked right after set-up returns, so the removal has to be finished by then and not left to
  // background work.
  EXPECT_FALSE(fs::exists(clips / "old.wav"));
  EXPECT_TRUE(fs::exists(clips / "recent.wav"));
}

TEST(SetupOptions, ProductionDurationsAreTheFixedOnes) {
  using std::chrono::milliseconds;
  const auto options = production_setup_options();
  const auto& up = options.upload_timings;
  const auto& session = options.session_timings;
  const auto& live = options.live_config;
  // Brings each duration to milliseconds, whatever unit its field has, so that one table can hold
  // them: seconds(2) becomes 2000. A part below a millisecond would be cut off.
  auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(d); };
  // The expected values are written out as numbers and not taken from the production code, so a
  // changed duration fails here under its name.
  const struct {
    const char* name;
    milliseconds actual;
    milliseconds expected;
  } cases[] = {
      {"upload retry_base", ms(up.retry_base), milliseconds(2'000)},
      {"upload retry_max", ms(up.retry_max), milliseconds(60'000)},
      {"upload connect_timeout", ms(up.connect_timeout), milliseconds(10'000)},
      {"upload request_timeout", ms(up.request_timeout), milliseconds(120'000)},
      {"upload request_timeout_per_mib", ms(up.request_timeout_per_mib), milliseconds(10'000)},
      {"session status_interval", ms(session.status_interval), milliseconds(500)},
      {"session flush_interval", ms(session.flush_interval), milliseconds(1'000)},
      {"session no_sound_after", ms(session.no_sound_after), milliseconds(3'000)},
      {"session reopen_interval", ms(session.reopen_interval), milliseconds(1'500)},
      {"session dead_input_after", ms(session.dead_input_after), milliseconds(10'000)},
      {"live connect_timeout", ms(live.connect_timeout), milliseconds(10'000)},
      {"live ready_timeout", ms(live.ready_timeout), milliseconds(10'000)},
      {"live send_timeout", ms(live.send_timeout), milliseconds(5'000)},
      {"live backoff_initial", ms(live.backoff_initial), milliseconds(500)},
      {"live backoff_max", ms(live.backoff_max), milliseconds(15'000)},
      {"live keepalive_interval", ms(live.keepalive_interval), milliseconds(15'000)},
      {"live silence_limit", ms(live.silence_limit), milliseconds(45'000)},
      {"live stop_drain", ms(live.stop_drain), milliseconds(3'000)},
      {"live backlog", ms(live.backlog), milliseconds(5'000)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  // A normal start names no data folder of its own: set-up uses the user's.
  EXPECT_FALSE(options.data_dir.has_value());
  EXPECT_TRUE(options.audio);
}

}  // namespace
}  // namespace quorvel::app
