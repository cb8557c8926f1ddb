#include "lib/dispatcher.hpp"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "lib/run_blocking.hpp"
#include "lib/testing/call_command.hpp"

namespace quorvel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct RecorderState {
  int value = 7;
};

// GoogleTest builds a new fixture for each test, so a state managed in one test is absent from the
// next. The dispatchers are locals built from runtime_ and states_ and are gone before them.
class DispatcherTest : public ::testing::Test {
 protected:
  // Calls `command` and waits for the answer; "not taken" when the dispatcher leaves the call.
  std::string call(Dispatcher& dispatcher, std::string command, shell::Payload payload) {
    return lib_test::call_command(dispatcher, std::move(command), std::move(payload));
  }

  runtime::Runtime runtime_;
  shell::StateRegistry states_;
};

TEST_F(DispatcherTest, TakesExactlyTheTwentyTwoNames) {
  Dispatcher dispatcher(CommandTable(), runtime_.handle(), states_);
  for (auto name : kCommandNames) {
    // Stand-ins answer after reading their records; a record with required fields refuses {}.
    const std::string answer = call(dispatcher, std::string(name), json::object());
    EXPECT_TRUE(answer == "err:Command " + std::string(name) + " is not available yet" ||
                answer.find("missing field") != std::string::npos)
        << name << ": " << answer;
  }
  // Names match exactly: a capital letter, a trailing space or an unlisted name makes
  // invoke_handler return false, and call_command then returns without waiting for the future.
  EXPECT_EQ(call(dispatcher, "Recording_Stop", json::object()), "not taken");
  EXPECT_EQ(call(dispatcher, "recording_stop ", json::object()), "not taken");
  EXPECT_EQ(call(dispatcher, "event.listen", json::object()), "not taken");
}

TEST_F(DispatcherTest, StandInsReadTheirRecordsFirst) {
  Dispatcher dispatcher(CommandTable(), runtime_.handle(), states_);
  EXPECT_EQ(call(dispatcher, "credential_set", shell::Bytes{'{', '}'}),
            "err:명령 인자가 올바르지 않습니다. (JSON 객체가 아닙니다)");
  EXPECT_EQ(call(dispatcher, "recording_stop", shell::Bytes{1}),
            "err:Command recording_stop is not available yet");
  EXPECT_EQ(call(dispatcher, "capture_overlay_finish", json::parse(R"({"selection":5})")),
            "err:명령 인자가 올바르지 않습니다. (invalid type: integer `5`, expected struct "
            "Selection)");
}

TEST_F(DispatcherTest, StateComesBeforeArgumentsAndAnswersKeepTheirOrder) {
  CommandTable table;
  table.set_with_state<RecorderState, ClientArgs>(
      "uploads_discard", "recorder",
      [](CommandRequest request, std::shared_ptr<RecorderState> state,
         ClientArgs args) -> runtime::Task<CommandOutcome> {
        // ordered_json keeps insertion order; plain json would sort the keys and put attempts
        // first.
        ordered_json record;
        record["client_id"] = args.client_id;
        record["encounter_id"] = request.window_label;
        record["attempts"] = state->value;
        record["last_error"] = nullptr;
        co_return answer(record);
      });
  table.set<FileArgs>("read_file_bytes",
                      [](CommandRequest, FileArgs args) -> runtime::Task<CommandOutcome> {
                        co_return answer_bytes(shell::Bytes(args.file_path.begin(),
                                                            args.file_path.end()));
                      });
  Dispatcher dispatcher(std::move(table), runtime_.handle(), states_);

  // The payload 5 is wrong for ClientArgs as well, so getting the state error shows that the state
  // is looked up before the arguments are read.
  EXPECT_EQ(call(dispatcher, "uploads_discard", json::parse("5")),
            "err:" + shell::state_not_registered_text("recorder", "uploads_discard"));
  // Registered after the dispatcher was built, so the lookup happens per call; the same payload
  // now gets as far as the argument error.
  states_.manage(std::make_shared<RecorderState>());
  EXPECT_EQ(call(dispatcher, "uploads_discard", json::parse("5")),
            "err:명령 인자가 올바르지 않습니다. (invalid type: integer `5`, expected struct "
            "ClientArgs)");
  EXPECT_EQ(call(dispatcher, "uploads_discard", json::parse(R"({"clientId":"c"})")),
            R"(ok:{"client_id":"c","encounter_id":"main","attempts":7,"last_error":null})");
  // The array fills the record by position. The path is a NUL and b, so the answer has 6 + 2 = 8
  // bytes; without the explicit length the expected string would end at the NUL.
  EXPECT_EQ(call(dispatcher, "read_file_bytes", json::parse(R"(["\u0000b"])")),
            std::string("bytes:\0b", 8));
}

TEST_F(DispatcherTest, BlockingWorkThatDoesNotCompleteHasTheFormOfItsCommand) {
  CommandTable table;
  table.set<NoArgs>("uploads_pending", [](CommandRequest request, NoArgs) -> runtime::Task<CommandOutcome> {
    // The exception ends the work, not the coroutine: it comes back as the error side of r.
    auto r = co_await run_blocking(request.runtime, []() -> Result<int> {
      throw std::runtime_error("disk gone");
    });
    if (!r) co_return reject(r.error());
    co_return answer(*r);
  });
  table.set<NoArgs>("credential_get", [](CommandRequest request, NoArgs) -> runtime::Task<CommandOutcome> {
    auto r = co_await run_blocking_desktop(
        request.runtime, []() -> tl::expected<int, std::string> { throw std::runtime_error("bus"); });
    if (!r) co_return reject(r.error());
    co_return answer(*r);
  });
  table.set<NoArgs>("credential_delete", [](CommandRequest request, NoArgs) -> runtime::Task<CommandOutcome> {
    auto r = co_await run_blocking_desktop(request.runtime,
                                           []() -> tl::expected<int, std::string> { return 3; });
    co_return answer(*r);
  });
  Dispatcher dispatcher(std::move(table), runtime_.handle(), states_);
  EXPECT_EQ(call(dispatcher, "uploads_pending", json::object()),
            "err:마이크를 열 수 없습니다. (작업이 중단되었습니다: disk gone)");
  EXPECT_EQ(call(dispatcher, "credential_get", json::object()), "err:작업이 중단되었습니다: bus");
  EXPECT_EQ(call(dispatcher, "credential_delete", json::object()), "ok:3");
}

}  // namespace
}  // namespace quorvel
