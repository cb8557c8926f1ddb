#include "app/setup.hpp"

#include "app/exit_handler.hpp"
#include "commands/recorder_state.hpp"
#include "screen_capture/capture_state.hpp"
#include "test_support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  static shell::StateRegistry shared;
  shell::StateRegistry& registry = states ? *states : shared;
  SetupOptions options;
  options.data_dir = data_dir;
  return setup_app(std::move(options), SetupTarget{registry, {}}, std::move(early));
}

TEST(SetupApp, PreparesTheDataFolderOrFailsWithTheSetupError) {
  struct Case {
    const char* name;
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
         fs::create_directories(r / "app");
         std::ofstream(r / "app/recordings") << "x";
       },
       "앱 자료 폴더를 만들 수 없습니다. (Not a directory)"},
  };
  for (const auto& c : cases) {
    TempDir root;
    c.arrange(root.path());
    auto done = run_setup(root.path() / "app");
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
  std::ofstream(data / "recordings/rec_1.wav") << "RIFF";
  auto before = fs::last_write_time(data / "recordings/rec_1.wav");

  // The second copy, in a process of its own (flock locks belong to the open file, so one
  // process could not see its own lock as held).
  pid_t pid = ::fork();
  if (pid == 0) {
    bool held = false;
    auto early = take_early_lock(data, held);
    if (!held || early) ::_exit(2);
    auto second = run_setup(data);
    ::_exit(second && second->another_copy_runs() && !second->uploads ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fs::last_write_time(data / "recordings/rec_1.wav"), before);
  EXPECT_EQ(fs::file_size(data / "recordings/rec_1.wav"), 4u);
  EXPECT_FALSE(fs::exists(data / "uploads.json"));

  // No early lock where there is no folder yet: nothing is created.
  bool held = true;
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
  EXPECT_EQ(recorder->uploads, done->uploads);
  auto capture = registry.get<screen_capture::CaptureState>();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->data_dir, root.path() / "app");
  EXPECT_FALSE(capture->busy.load());
  // At exit with nothing running, the exit handler changes nothing.
  on_run_event(registry, RunEvent::exit);
  EXPECT_FALSE(fs::exists(root.path() / "app/uploads.json"));
}

}  // namespace
}  // namespace quorvel::app
