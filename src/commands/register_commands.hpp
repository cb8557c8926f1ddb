#pragma once
// Puts the recording, level monitor, voice clip, upload queue and data-folder file commands into
// the dispatcher's table. Each receives the managed RecorderState as `recorder`. Blocking parts run on the
// runtime's blocking pool through run_blocking; recording_pause, recording_resume,
// recording_status, uploads_pending and uploads_retry run in the command's task on a worker
// thread (the first three wait there for the RecorderState lock while a start or stop holds it).
// Call before the dispatcher is built.

#include "lib/dispatcher.hpp"

namespace quorvel::commands {

void register_recorder_commands(CommandTable& table);

}  // namespace quorvel::commands
