#pragma once
// The command dispatcher: it recognises the 22 command names, starts each call as a task on the
// runtime and answers the page when the task ends. The commands themselves register with a
// CommandTable; a command nobody has registered yet is a stand-in that reads its arguments and
// then refuses with "Command {} is not available yet".
//
// A registered command receives the call's values in this order, and each step may refuse:
//   1. the managed state it declared (set_with_state), else the "not registered" text naming
//      the parameter and the command;
//   2. its argument record, read from the payload (lib/command_args.hpp), else the reader's text;
//   3. then it runs, handing blocking work to run_blocking, and returns its CommandOutcome.
//
//   table.set_with_state<RecorderState, DeviceArgs>(
//       "audio_start_monitor", "recorder",
//       [](CommandRequest req, std::shared_ptr<RecorderState> recorder, DeviceArgs args)
//           -> runtime::Task<CommandOutcome> {
//         auto started = co_await run_blocking(req.runtime, [&] { return start(*recorder, args); });
//         if (!started) co_return reject(started.error());
//         co_return answer(nullptr);
//       });
//
// Answers: JSON written compactly in the record's declared field order (use nlohmann::ordered_json
// for records), raw bytes for read_file_bytes, or a rejection carrying the message alone.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "error/app_error.hpp"
#include "lib/command_args.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_call.hpp"
#include "shell/state_registry.hpp"

namespace quorvel {

namespace shell {
class Application;
}

// A success value: JSON, or raw bytes.
using Answer = std::variant<nlohmann::ordered_json, shell::Bytes>;
// A success value, or the text the page's call rejects with.
using CommandOutcome = tl::expected<Answer, std::string>;

inline CommandOutcome answer(nlohmann::ordered_json value) { return Answer(std::move(value)); }
inline CommandOutcome answer_bytes(shell::Bytes bytes) { return Answer(std::move(bytes)); }
// The page receives the message alone, never the code.
inline CommandOutcome reject(const AppError& error) { return tl::unexpected(error.message); }
inline CommandOutcome reject(std::string text) { return tl::unexpected(std::move(text)); }

// What the framework supplies to a command besides its state and arguments.
struct CommandRequest {
  std::string command;
  std::string window_label;  // the calling window; window commands act on it
  runtime::Handle runtime;
  std::weak_ptr<shell::Application> app;  // window operations: post to the main thread first
};

template <class Args>
using CommandFn = std::function<runtime::Task<CommandOutcome>(CommandRequest, Args)>;
template <class State, class Args>
using StateCommandFn =
    std::function<runtime::Task<CommandOutcome>(CommandRequest, std::shared_ptr<State>, Args)>;

// The 22 commands in the handler's order.
inline constexpr std::string_view kCommandNames[] = {
    "audio_list_inputs",     "audio_start_monitor",      "audio_stop_monitor",
    "recording_start",       "recording_pause",          "recording_resume",
    "recording_stop",        "recording_status",         "uploads_pending",
    "uploads_retry",         "uploads_discard",          "clip_record_start",
    "clip_record_stop",      "read_file_bytes",          "capture_region",
    "capture_overlay_ready", "capture_overlay_finish",   "window_set_always_on_top",
    "clipboard_write_text",  "credential_get",           "credential_set",
    "credential_delete",
};

// The commands' implementations. Filled in before the dispatcher starts; not changed afterwards.
class CommandTable {
 public:
  // Every command starts as its stand-in.
  CommandTable();

  // A command that needs no managed state. Args must be the command's record (NoArgs for the
  // commands without one); a wrong name or record aborts (a programming error).
  template <class Args>
  void set(std::string_view name, CommandFn<Args> fn) {
    install(name, typeid(Args),
            [fn = std::move(fn)](CommandRequest request, const shell::Payload& payload,
                                 const shell::StateRegistry&) -> runtime::Task<CommandOutcome> {
              auto args = read_args<Args>(payload);
              if (!args) co_return reject(args.error());
              co_return co_await fn(std::move(request), std::move(*args));
            });
  }

  // A command that needs the managed state of type State, received as `parameter`.
  template <class State, class Args>
  void set_with_state(std::string_view name, std::string_view parameter,
                      StateCommandFn<State, Args> fn) {
    install(name, typeid(Args),
            [fn = std::move(fn), parameter = std::string(parameter)](
                CommandRequest request, const shell::Payload& payload,
                const shell::StateRegistry& states) -> runtime::Task<CommandOutcome> {
              auto state = states.get<State>();
              if (!state) {
                co_return reject(shell::state_not_registered_text(parameter, request.command));
              }
              auto args = read_args<Args>(payload);
              if (!args) co_return reject(args.error());
              co_return co_await fn(std::move(request), std::move(state), std::move(*args));
            });
  }

  using Erased = std::function<runtime::Task<CommandOutcome>(
      CommandRequest, const shell::Payload&, const shell::StateRegistry&)>;
  // The command's task, or null for a name that is not one of the 22 (exact comparison).
  const Erased* find(std::string_view name) const;

 private:
  struct Entry {
    std::type_index record;
    Erased run;
  };
  void install(std::string_view name, std::type_index record, Erased run);

  std::unordered_map<std::string_view, Entry> entries_;
};

class Dispatcher {
 public:
  Dispatcher(CommandTable table, runtime::Handle runtime, const shell::StateRegistry& states,
             std::weak_ptr<shell::Application> app = {});

  // The shell's command handler. Main thread (or any thread in tests); never waits: it starts
  // the call's task on the runtime and returns true, or returns false for a name that is not one
  // of the 22. The task answers the call exactly once.
  bool invoke_handler(shell::CommandCall& call);

 private:
  CommandTable table_;
  runtime::Handle runtime_;
  const shell::StateRegistry& states_;
  std::weak_ptr<shell::Application> app_;
};

}  // namespace quorvel
