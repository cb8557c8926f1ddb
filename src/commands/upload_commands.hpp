#pragma once
// The commands of the page's list of recordings not yet uploaded. They take the upload
// service's lock alone, never the RecorderState lock. uploads_pending and uploads_retry hold it
// only to copy or replace a few values and may run on the runtime's worker threads;
// uploads_discard blocks (it deletes a file and saves the queue under the lock): run it on the
// blocking pool.

#include <nlohmann/json.hpp>

#include "commands/recorder_state.hpp"
#include "error/app_error.hpp"
#include "lib/command_args.hpp"

namespace quorvel::commands {

using Json = nlohmann::ordered_json;

// The queue in its order: [{"client_id","encounter_id","duration_sec","created_at","attempts",
// "last_error"}...], "duration_sec" null when it is not finite.
Result<Json> uploads_pending(RecorderState& state);
// Makes {server_url, token} the upload target, drops every retry time and wakes the worker.
Result<Json> uploads_retry(RecorderState& state, const ServerArgs& args);
// Deletes a queued recording's file and its queue item, for good. Sends no event.
Result<Json> uploads_discard(RecorderState& state, const ClientArgs& args);

}  // namespace quorvel::commands
