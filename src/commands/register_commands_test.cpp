// The recorder commands through the dispatcher: the managed state, the arguments, and which
// thread waits for the RecorderState lock.
#include "commands/register_commands.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "capture/fake_backend.hpp"
#include "commands/recorder_state.hpp"
#include "session/session_test_support.hpp"
#include "upload/upload_service.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Folds the three kinds of outcome into one string: JSON as it is, bytes after "bytes:", a
// rejection after "!". A promise takes one value, so a second answer to the same call would throw.
class Responder final : public shell::Responder {
 public:
  explicit Responder(std::promise<std::string> answer) : answer_(std::move(answer)) {}
  void resolve_json(std::string text) override { answer_.set_value(text); }
  void resolve_bytes(shell::Bytes bytes) override {
    answer_.set_value("bytes:" + std::string(bytes.begin(), bytes.end()));
  }
  void reject(std::string message) override { answer_.set_value("!" + message); }

 private:
  std::promise<std::string> answer_;
};

class RegisteredCommands : public ::testing::Test {
 protected:
  // Registering the commands needs no state, which lets a test call them before there is one. Each
  // test moves `table_` into its dispatcher, so it can build only one.
  RegisteredCommands() {
    register_recorder_commands(table_);
    fs::create_directories(dir_.path() / "recordings");
  }

  // Returns once the call is handed over, so a test can have several commands under way.
  std::future<std::string> start(Dispatcher& dispatcher, std::string command,
                                 shell::Payload payload = json::object()) {
    std::promise<std::string> promise;
    // The future must be taken before the promise moves into the responder.
    auto answer = promise.get_future();
    shell::CommandCall call{std::move(command), std::move(payload), "main",
                            std::make_unique<Responder>(std::move(promise))};
    EXPECT_TRUE(dispatcher.invoke_handler(call));
    return answer;
  }
  // Blocks the test thread until the answer comes; a command that waits for something this thread
  // must release needs `start` instead.
  std::string call(Dispatcher& dispatcher, std::string command,
                   shell::Payload payload = json::object()) {
    return start(dispatcher, std::move(command), std::move(payload)).get();
  }

  // Kept out of the constructor so that a test can choose when the state appears.
  void register_state() {
    auto uploads = upload::UploadService::create(dir_.path(), events_, net::tls_client_config(),
                                                 upload::UploadTimings{});
    ASSERT_TRUE(uploads);
    state_ = std::make_shared<RecorderState>(runtime_.handle(), dir_.path(),
                                             session::SessionTimings{}, live::LiveConfig{},
                                             backend_, events_, *uploads, net::tls_client_config());
    // The dispatcher looks the state up at each call, so this also works after the dispatcher has
    // been built.
    states_.manage(state_);
  }
  // Ends a recording that a test left running while the runtime and the backend still exist. The
  // check covers a state that was never made.
  void TearDown() override {
    if (state_) finish_recorder_at_exit(*state_);
  }

  session_test::TempDir dir_;
  // Two worker threads: one may wait for the RecorderState lock while the other goes on.
  runtime::Runtime runtime_{runtime::RuntimeOptions{2}};
  // Declared after `runtime_`, as `state_` is, so both references to the state are released before
  // the runtime is destroyed.
  shell::StateRegistry states_;
  CommandTable table_;
  std::shared_ptr<capture::FakeAudioBackend> backend_ =
      std::make_shared<capture::FakeAudioBackend>();
  std::shared_ptr<session_test::RecordingEvents> events_ =
      std::make_shared<session_test::RecordingEvents>();
  std::shared_ptr<RecorderState> state_;
};

// One dispatcher serves both halves: first every call fails for want of the state, then the same
// calls get as far as their arguments.
TEST_F(RegisteredCommands, RefuseBeforeTheStateIsRegisteredThenReadTheirArguments) {
  Dispatcher dispatcher(std::move(table_), runtime_.handle(), states_);
  const std::string not_registered = "!" + shell::state_not_registered_text("recorder", "recording_status");
  EXPECT_EQ(call(dispatcher, "recording_status"), not_registered);
  // The state is looked up before the arguments are read.
  EXPECT_EQ(call(dispatcher, "recording_start", json::parse(R"({"token":5})")),
            "!" + shell::state_not_registered_text("recorder", "recording_start"));

  register_state();
  EXPECT_EQ(call(dispatcher, "recording_status"), "null");
  // The other members are absent as well, yet the message names the wrong type of `token`.
  EXPECT_EQ(call(dispatcher, "recording_start", json::parse(R"({"token":5})")),
            "!명령 인자가 올바르지 않습니다. (invalid type: integer `5`, expected a string)");
  // A command without a record ignores any payload.
  EXPECT_EQ(call(dispatcher, "recording_stop", shell::Bytes{1, 2}), "!진행 중인 녹음이 없습니다.");
  EXPECT_EQ(call(dispatcher, "uploads_pending", json::array({1, 2, 3})), "[]");
  // Arguments may also come as an array in the record's order; a third element is one more than
  // this record holds.
  EXPECT_EQ(call(dispatcher, "uploads_retry", json::array({"https://h", "t", 3})),
            "!명령 인자가 올바르지 않습니다. (invalid length 3, expected fewer elements in array)");
  EXPECT_EQ(call(dispatcher, "audio_list_inputs"), "[]");
  EXPECT_EQ(call(dispatcher, "clip_record_stop"), "!진행 중인 목소리 녹음이 없습니다.");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // command reads them.
  std::ofstream(dir_.path() / "recordings" / "a.bin") << "abc";
  // The relative path is resolved against the data folder, and the camel-case name is accepted
  // like the snake-case one in the next call.
  EXPECT_EQ(call(dispatcher, "read_file_bytes", json::object({{"filePath", "recordings/a.bin"}})),
            "bytes:abc");
  EXPECT_EQ(call(dispatcher, "read_file_bytes", json::object({{"file_path", "/etc/passwd"}})),
            "!앱 자료 폴더 밖의 파일은 읽을 수 없습니다.");
}

// Stops a start inside the opening of the microphone, where it holds the lock, and then watches
// which commands still answer.
TEST_F(RegisteredCommands, StatusWaitsForAStartThatHoldsTheMicrophoneWhileTheQueueAnswers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> opening;
  backend_->set_script([&, released](const std::optional<std::string>&,
                                     int) -> Result<capture::FakeStreamSpec> {
    // Tells the test that the microphone is being opened. The script may run only once, since
    // setting the promise again would throw.
    opening.set_value();
    released.wait();
    return capture::FakeStreamSpec{};
  });
  register_state();
  Dispatcher dispatcher(std::move(table_), runtime_.handle(), states_);

  auto started = start(dispatcher, "recording_start",
                       json::array({"8d6b5f32-0c1e-4f7a-9a3b-2c4d5e6f7a8b", nullptr,
                                    "http://127.0.0.1:9", "t"}));
  // Without this wait the status call could take the lock first and answer null.
  opening.get_future().wait();
  auto status = start(dispatcher, "recording_status");
  // A slow machine cannot break this check, because a late status also times out.
  EXPECT_EQ(status.wait_for(200ms), std::future_status::timeout);
  // The status call holds one worker thread; the other still answers the queue commands.
  EXPECT_EQ(call(dispatcher, "uploads_pending"), "[]");
  // The malformed identifier is refused before anything is deleted; the answer shows that the
  // blocking pool has a thread besides the one the start occupies.
  EXPECT_EQ(call(dispatcher, "uploads_discard", json::object({{"client_id", "x"}})),
            "!녹음 ID 형식이 올바르지 않습니다.");
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);

  // Must come before both `get` calls, which would otherwise wait forever.
  release.set_value();
  const json answer = json::parse(started.get());
  const json now = json::parse(status.get());
  // The start fills the slot before it lets go of the lock, so the waiting status sees that very
  // recording.
  EXPECT_EQ(now["client_id"], answer["client_id"]);
  EXPECT_EQ(now["state"], "recording");
}

}  // namespace
}  // namespace quorvel::commands
