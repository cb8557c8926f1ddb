#pragma once
// Test support only: calls a command through the dispatcher as the page would and waits for
// the answer.

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "lib/dispatcher.hpp"
#include "shell/command_call.hpp"

namespace quorvel::lib_test {

// What the page would receive: "ok:" + JSON, "bytes:" + the bytes, or "err:" + text.
class FakeResponder final : public shell::Responder {
 public:
  explicit FakeResponder(std::promise<std::string> answer) : answer_(std::move(answer)) {}
  void resolve_json(std::string json_text) override { answer_.set_value("ok:" + json_text); }
  void resolve_bytes(shell::Bytes bytes) override {
    answer_.set_value("bytes:" + std::string(bytes.begin(), bytes.end()));
  }
  void reject(std::string message) override { answer_.set_value("err:" + message); }

 private:
  std::promise<std::string> answer_;
};

// Calls `command` from the window "main" and waits for the answer; "not taken" when the
// dispatcher leaves the call.
inline std::string call_command(Dispatcher& dispatcher, std::string command, shell::Payload payload) {
  std::promise<std::string> promise;
  auto answer = promise.get_future();
  shell::CommandCall c{std::move(command), std::move(payload), "main",
                       std::make_unique<FakeResponder>(std::move(promise))};
  if (!dispatcher.invoke_handler(c)) return "not taken";
  return answer.get();
}

}  // namespace quorvel::lib_test
