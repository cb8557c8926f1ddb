#pragma once
// The microphone list, the level monitor and voice clips. Every one of these blocks (devices,
// joins, files): run them on the blocking pool.
//
// What each command does in each state of the activity:
//                       nothing runs       level monitor          voice clip        recording
//   audio_start_monitor start; remember    restart; remember      remember only     nothing
//   audio_stop_monitor  forget             forget; stop           forget            forget
//   clip_record_start   start clip         stop monitor (device   busy              busy
//                                          stays); start clip
//   clip_record_stop    not_recording      not_recording          stop; monitor     not_recording
//                                                                 back; answer
// The remembered monitor device has three states: none wanted, the default microphone, or an
// identifier exactly as the page gave it.

#include <nlohmann/json.hpp>

#include "commands/recorder_state.hpp"
#include "error/app_error.hpp"
#include "lib/command_args.hpp"

namespace quorvel::commands {

using Json = nlohmann::ordered_json;

// [{"id","name","is_default"}...] in the backend's order. Takes no lock.
Result<Json> audio_list_inputs(RecorderState& state);
// Null, or the start error of the monitor (then no monitor is wanted any more).
Result<Json> audio_start_monitor(RecorderState& state, const DeviceArgs& args);
Result<Json> audio_stop_monitor(RecorderState& state);
// Null once the clip records; on a start error the level monitor comes back first.
Result<Json> clip_record_start(RecorderState& state, const DeviceArgs& args);
// {"file_path","duration_sec"}; the level monitor comes back on its own device.
Result<Json> clip_record_stop(RecorderState& state);

}  // namespace quorvel::commands
