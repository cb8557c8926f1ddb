/*
 * Binds each command name to its function and decides on which kind of thread the function runs.
 * The table looks up the state registered as "recorder", reads the argument record and starts a
 * small coroutine, which calls the function and turns its Result into an answer or a rejection.
 * Functions that may block for long go through `set_blocking`, the others through `set_in_task`.
 */
#include "commands/register_commands.hpp"

#include "commands/monitor_commands.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/recording_commands.hpp"
#include "commands/upload_commands.hpp"
#include "lib/run_blocking.hpp"

namespace quorvel::commands {
namespace {

using State = std::shared_ptr<RecorderState>;

// Both helpers end here, so an AppError becomes a rejection in the same way for either kind of
// command.
CommandOutcome to_outcome(Result<Json> result) {
  if (!result) return reject(result.error());
  return answer(std::move(*result));
}

// A command whose whole body is one blocking part.
template <class Args, class F>
void set_blocking(CommandTable& table, std::string_view name, F body) {
  // `state` and `args` are taken by value and so live in the coroutine frame; the shared pointer
  // keeps the RecorderState alive while the job runs.
  table.set_with_state<RecorderState, Args>(
      name, "recorder",
      [body](CommandRequest request, State state, Args args) -> runtime::Task<CommandOutcome> {
        // References only: g++ 12 may destroy a temporary of a co_await expression twice, so the
        // closure must have nothing to destroy. The frame outlives the blocking job.
        const F run = body;
        // `run` is the frame's own copy, so the job on the other thread never reaches into the
        // closure kept by the table.
        auto result = co_await run_blocking(request.runtime, [&] { return run(*state, args); });
        co_return to_outcome(std::move(result));
      });
}

// A command that runs in its task on the worker thread.
template <class Args, class F>
void set_in_task(CommandTable& table, std::string_view name, F body) {
  table.set_with_state<RecorderState, Args>(
      name, "recorder",
      [body](CommandRequest, State state, Args args) -> runtime::Task<CommandOutcome> {
        // Nothing is awaited, so the worker thread is occupied until the body returns, including
        // any wait for a mutex.
        co_return to_outcome(body(*state, args));
      });
}

}  // namespace

// Functions without an argument record are wrapped in lambdas, because the helpers call every body
// with a state and a record.
void register_recorder_commands(CommandTable& table) {
  set_blocking<NoArgs>(table, "audio_list_inputs",
                       [](RecorderState& s, const NoArgs&) { return audio_list_inputs(s); });
  set_blocking<DeviceArgs>(table, "audio_start_monitor", audio_start_monitor);
  set_blocking<NoArgs>(table, "audio_stop_monitor",
                       [](RecorderState& s, const NoArgs&) { return audio_stop_monitor(s); });
  set_blocking<RecordingStartArgs>(table, "recording_start", recording_start);
  set_in_task<NoArgs>(table, "recording_pause",
                      [](RecorderState& s, const NoArgs&) { return recording_pause(s); });
  set_in_task<NoArgs>(table, "recording_resume",
                      [](RecorderState& s, const NoArgs&) { return recording_resume(s); });
  set_blocking<NoArgs>(table, "recording_stop",
                       [](RecorderState& s, const NoArgs&) { return recording_stop(s); });
  set_in_task<NoArgs>(table, "recording_status",
                      [](RecorderState& s, const NoArgs&) { return recording_status(s); });
  set_in_task<NoArgs>(table, "uploads_pending",
                      [](RecorderState& s, const NoArgs&) { return uploads_pending(s); });
  set_in_task<ServerArgs>(table, "uploads_retry", uploads_retry);
  set_blocking<ClientArgs>(table, "uploads_discard", uploads_discard);
  set_blocking<DeviceArgs>(table, "clip_record_start", clip_record_start);
  set_blocking<NoArgs>(table, "clip_record_stop",
                       [](RecorderState& s, const NoArgs&) { return clip_record_stop(s); });
  // Registered by its own function because it answers with raw bytes, while the helpers here carry
  // JSON only.
  register_read_file_bytes<RecorderState>(table);
}

}  // namespace quorvel::commands
