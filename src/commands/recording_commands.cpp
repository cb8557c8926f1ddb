/*
 * Turns the page's requests about a consultation recording into changes of the shared activity
 * slot and flags for its capture thread. Start and stop fill and empty the slot while holding the
 * RecorderState lock; pause, resume and status look the recording up in it and exchange flags and
 * counters with the thread through the session's control block. A start also makes a channel whose
 * one end goes into the capture session and whose other end feeds the live stream task. Argument
 * checks come before the lock, so a bad request waits for nobody.
 */
#include "commands/recording_commands.hpp"

#include <time.h>

#include <array>
#include <chrono>

#include "live/live_event_gate.hpp"
#include "live/live_protocol.hpp"
#include "live/live_stream.hpp"
#include "recorder/finish_recording.hpp"
#include "session/recorder_handle.hpp"
#include "upload/server_address.hpp"
#include "uuid/uuid.hpp"
#include "text/white_space.hpp"

namespace quorvel::commands {
namespace {

constexpr std::string_view kNoRecording = "진행 중인 녹음이 없습니다.";
constexpr std::string_view kClipRunning =
    "목소리를 녹음하는 중입니다. 끝낸 뒤에 진료 녹음을 시작해 주세요.";
constexpr std::string_view kMicrophoneLost =
    "녹음 중에 마이크 연결이 끊겼습니다. 지금까지 녹음한 내용은 저장되어 있습니다. 마이크를 "
    "다시 연결하면 이어서 녹음합니다.";

// Works on bytes, which is enough for UTF-8: lead and continuation bytes are 0x80 or above, so
// Korean text passes. "a\nb" is refused at byte 0x0a, while U+00A0 (0xC2 0xA0) lies just past the
// refused pairs and passes.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a signed char would make 0xC2 negative, below 0x20, and all non-ASCII text
    // would be refused.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Null both for an empty slot and for a level monitor or clip. The pointer leads into the slot, so
// use it only under the lock and before `activity` is reassigned.
recorder::RecordingSession* recording_in(recorder::RecorderSlots& slots) {
  if (!slots.activity) return nullptr;
  return std::get_if<recorder::RecordingSession>(&*slots.activity);
}

}  // namespace

// Trimming serves the blank test alone; the control character check sees the whole text, so a
// trailing newline refuses the token.
Status check_token(std::string_view token) {
  if (trim_white_space(token).empty() || holds_control_character(token)) {
    return fail(ErrorCode::invalid_argument, "로그인 정보가 없습니다. 다시 로그인해 주세요.");
  }
  return {};
}

std::string utc_now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The text has 20 characters, as in "2024-05-01T01:02:03Z", so it fits with its terminator;
  // strftime would return 0 if it did not.
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text.data(), n);
}

Result<Json> recording_start(RecorderState& state, const RecordingStartArgs& args) {
  auto encounter_id = normalize_uuid(args.encounter_id, "진료 ID");
  if (!encounter_id) return fail(encounter_id.error());
  auto server_url = upload::normalize_server_url(args.server_url);
  if (!server_url) return fail(server_url.error());
  if (auto usable = check_token(args.token); !usable) return fail(usable.error());
  auto live_server = upload::normalize_server_url(*server_url);
  if (!live_server) return fail(live_server.error());
  const std::string live_url = live::live_address(*live_server, *encounter_id);

  // Held until the return, so no other holder sees the slot between its emptying and its filling.
  auto held = state.lock();
  auto& slots = state.slots(held);

  // A recording whose thread has ended still fills the slot until someone finishes it. Its result
  // is dropped here because this caller asked for a new recording.
  if (auto* running = recording_in(slots)) {
    if (!running->handle.is_finished()) return fail(already_recording_error());
    (void)recorder::finish_recording(slots.activity, *state.events, state.upload_queue());
  }
  if (slots.activity && std::holds_alternative<recorder::ClipSession>(*slots.activity)) {
    return fail(ErrorCode::busy, std::string(kClipRunning));
  }
  // Comes after the refusals, so a refused start leaves the monitor running. If the microphone
  // then fails to open, the monitor stays off and `monitor_device` stays cleared.
  stop_level_monitor(slots.activity);
  slots.monitor_device.reset();

  // A fresh identifier for each start gives two recordings of one encounter separate files.
  std::string client_id = new_uuid_v4();
  std::filesystem::path file_path =
      upload::recording_path(state.data_dir, *encounter_id, client_id);

  auto [sink, commands] = live::make_live_channel();
  session::SessionConfig config;
  config.device_id = args.device_id;
  config.file_path = file_path;
  config.timings = state.session_timings;
  config.chunk_sink = std::move(sink);
  config.emit_state = true;
  auto started = session::spawn_capture_session(state.audio, state.events, std::move(config));
  // Not started: `commands` goes with this scope, and no connection is ever opened.
  if (!started) return fail(started.error());

  // Spawned only once capture has started. `next_recording` is called here too, so a failed start
  // does not silence the previous recording's stream.
  state.runtime.spawn("live stream",
                      live::live_stream_task(live::LiveStreamArgs{
                          live_url, args.token, state.live_config, state.tls, std::move(commands),
                          state.live_events->next_recording(state.events)}));

  std::string created_at = utc_now_text();
  // `client_id` is copied because the answer below still needs it; the other locals are moved for
  // the last time.
  slots.activity = recorder::RecordingSession{std::move(*started), client_id, *encounter_id,
                                              std::move(created_at),  std::move(file_path),
                                              std::move(*server_url), args.token};
  return Json::object({{"client_id", client_id}});
}

Result<Json> recording_stop(RecorderState& state) {
  auto held = state.lock();
  auto stopped =
      recorder::finish_recording(state.slots(held).activity, *state.events, state.upload_queue());
  if (!stopped) return fail(stopped.error());
  return Json::object({{"client_id", stopped->client_id},
                       {"duration_sec", stopped->duration_sec},
                       {"file_path", stopped->file_path}});
}

// Leaves a request and returns without waiting for the thread to act on it.
Result<Json> recording_pause(RecorderState& state) {
  auto held = state.lock();
  auto* recording = recording_in(state.slots(held));
  if (!recording) return fail(ErrorCode::not_recording, std::string(kNoRecording));
  session::request_pause(recording->handle);
  return Json(nullptr);
}

Result<Json> recording_resume(RecorderState& state) {
  auto held = state.lock();
  auto* recording = recording_in(state.slots(held));
  if (!recording) return fail(ErrorCode::not_recording, std::string(kNoRecording));
  session::SessionControl& control = *recording->handle.control();
  // Cleared even when the microphone is lost, so the pause request does not outlast the
  // reconnection.
  control.pause_requested.exchange(false);
  // The error reports the lost microphone, but the resume still counts: `reopen_now` is set before
  // the wake so that the woken thread finds it.
  if (control.no_signal.load()) {
    control.reopen_now.exchange(true);
    recording->handle.wake();
    return fail(ErrorCode::device_lost, std::string(kMicrophoneLost));
  }
  recording->handle.wake();
  return Json(nullptr);
}

Result<Json> recording_status(RecorderState& state) {
  auto held = state.lock();
  auto* recording = recording_in(state.slots(held));
  if (!recording) return Json(nullptr);
  const session::SessionControl& control = *recording->handle.control();
  // A request not yet acted on already reads as paused, and so does a thread that has ended but
  // whose recording is still in the slot.
  const bool paused = control.pause_requested.load() || control.paused.load() ||
                      recording->handle.is_finished();
  // Elapsed time comes from the samples written, not from a clock: 24000 samples give 1.5.
  return Json::object(
      {{"client_id", recording->client_id},
       {"encounter_id", recording->encounter_id},
       {"state", paused ? "paused" : "recording"},
       {"elapsed_sec", static_cast<double>(control.samples_written.load()) / 16000.0}});
}

}  // namespace quorvel::commands
