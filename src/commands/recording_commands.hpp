#pragma once
// The consultation recording commands. Each takes the shared RecorderState and its argument
// record and returns the answer as JSON (members in the record's declared order), or the
// AppError whose message the page receives.
//
// recording_start and recording_stop block (they open a microphone, join a capture thread and
// save the upload queue): run them on the blocking pool. recording_pause, recording_resume and
// recording_status only wait for the RecorderState lock and are meant for the runtime's worker
// threads.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/recorder_state.hpp"
#include "error/app_error.hpp"
#include "lib/command_args.hpp"

namespace quorvel::commands {

using Json = nlohmann::ordered_json;

// Checks the arguments (encounter identifier, server address, token) before anything is
// opened, finishes a recording whose thread ended on its own, refuses a running recording or a
// voice clip, stops the level monitor for good, starts the capture thread and, once it runs,
// the live stream. Answers {"client_id"}.
Result<Json> recording_start(RecorderState& state, const RecordingStartArgs& args);
// Finishes the recording into the upload queue. Answers {"client_id","duration_sec","file_path"}.
Result<Json> recording_stop(RecorderState& state);
// Ask the capture thread to pause or resume; answer null.
Result<Json> recording_pause(RecorderState& state);
Result<Json> recording_resume(RecorderState& state);
// {"client_id","encounter_id","state","elapsed_sec"}, or null without a recording.
Result<Json> recording_status(RecorderState& state);

// A login token is usable when it is not blank and holds no control character (it goes into an
// HTTP header and a JSON text). Else invalid_argument "로그인 정보가 없습니다. 다시 로그인해 주세요.".
Status check_token(std::string_view token);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now_text();

}  // namespace quorvel::commands
