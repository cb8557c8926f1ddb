#include "lib/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace quorvel {
namespace {

// Each command's argument record, which its stand-in reads and its implementation must take.
std::type_index record_of(std::string_view name) {
  static const std::unordered_map<std::string_view, std::type_index> kRecords = {
      {"audio_start_monitor", typeid(DeviceArgs)},
      {"recording_start", typeid(RecordingStartArgs)},
      {"uploads_retry", typeid(ServerArgs)},
      {"uploads_discard", typeid(ClientArgs)},
      {"clip_record_start", typeid(DeviceArgs)},
      {"read_file_bytes", typeid(FileArgs)},
      {"capture_overlay_finish", typeid(FinishArgs)},
      {"window_set_always_on_top", typeid(OnTopArgs)},
      {"clipboard_write_text", typeid(TextArgs)},
      {"credential_set", typeid(SavedLogin)},
  };
  auto it = kRecords.find(name);
  // A name that is not listed counts as taking no arguments, so a command with a record needs a
  // row above or install aborts on its registration.
  return it == kRecords.end() ? std::type_index(typeid(NoArgs)) : it->second;
}

template <class Args>
CommandTable::Erased stand_in() {
  return [](CommandRequest request, const shell::Payload& payload,
            const shell::StateRegistry&) -> runtime::Task<CommandOutcome> {
    // Bad arguments are refused with the reader's text first, so a page sees the same argument
    // errors before and after the command is registered.
    auto args = read_args<Args>(payload);
    if (!args) co_return reject(args.error());
    co_return reject(fmt::format("Command {} is not available yet", request.command));
  };
}

CommandTable::Erased stand_in_for(std::type_index record) {
  if (record == typeid(DeviceArgs)) return stand_in<DeviceArgs>();
  if (record == typeid(RecordingStartArgs)) return stand_in<RecordingStartArgs>();
  if (record == typeid(ServerArgs)) return stand_in<ServerArgs>();
  if (record == typeid(ClientArgs)) return stand_in<ClientArgs>();
  if (record == typeid(FileArgs)) return stand_in<FileArgs>();
  if (record == typeid(FinishArgs)) return stand_in<FinishArgs>();
  if (record == typeid(OnTopArgs)) return stand_in<OnTopArgs>();
  if (record == typeid(TextArgs)) return stand_in<TextArgs>();
  if (record == typeid(SavedLogin)) return stand_in<SavedLogin>();
  return stand_in<NoArgs>();
}

void deliver(shell::Responder& responder, CommandOutcome outcome) {
  if (!outcome) return responder.reject(std::move(outcome.error()));
  if (auto* bytes = std::get_if<shell::Bytes>(&*outcome)) {
    return responder.resolve_bytes(std::move(*bytes));
  }
  // Writes compact JSON. The replace handler substitutes invalid UTF-8, where the strict default
  // would throw and lose the answer.
  responder.resolve_json(std::get<nlohmann::ordered_json>(*outcome).dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

CommandTable::CommandTable() {
  for (auto name : kCommandNames) {
    const auto record = record_of(name);
    // The keys are views of the string literals in kCommandNames, so they stay valid for the life
    // of the program.
    entries_.emplace(name, Entry{record, stand_in_for(record)});
  }
}

void CommandTable::install(std::string_view name, std::type_index record, Erased run) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.record != record) {
    // A string_view need not end in a null byte, so the length is passed explicitly.
    std::fprintf(stderr, "quorvel: command %.*s registered with a wrong name or record\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  it->second.run = std::move(run);
}

const CommandTable::Erased* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second.run;
}

Dispatcher::Dispatcher(CommandTable table, runtime::Handle runtime,
                       const shell::StateRegistry& states, std::weak_ptr<shell::Application> app)
    : table_(std::move(table)), runtime_(std::move(runtime)), states_(states), app_(std::move(app)) {}

bool Dispatcher::invoke_handler(shell::CommandCall& call) {
  const CommandTable::Erased* run = table_.find(call.command);
  // Returns before anything is moved out of the call, so the caller still holds its payload and
  // responder.
  if (!run) return false;
  CommandRequest request{call.command, call.window_label, runtime_, app_};
  // The lambda captures nothing on purpose: its closure dies when this function returns, while
  // coroutine parameters are kept in the task's frame. That frame also keeps payload alive while
  // the command, which takes it by reference, is suspended.
  auto task = [](const CommandTable::Erased* run, CommandRequest request, shell::Payload payload,
                 std::unique_ptr<shell::Responder> responder,
                 const shell::StateRegistry* states) -> runtime::Task<void> {
    // A task that ends by an exception drops the responder, which then rejects the call.
    CommandOutcome outcome = co_await (*run)(std::move(request), payload, *states);
    deliver(*responder, std::move(outcome));
  };
  // The task name reads call.command, which is not moved from, so the evaluation order of these
  // arguments does not matter.
  runtime_.spawn(fmt::format("command {}", call.command),
                 task(run, std::move(request), std::move(call.payload), std::move(call.responder),
                      &states_));
  return true;
}

}  // namespace quorvel
