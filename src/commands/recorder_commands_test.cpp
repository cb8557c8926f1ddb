// The recording, monitor and clip commands over a scripted microphone, state by state.
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "capture/fake_backend.hpp"
#include "commands/monitor_commands.hpp"
#include "commands/recording_commands.hpp"
#include "commands/upload_commands.hpp"
#include "session/session_test_support.hpp"
#include "upload/upload_service.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session_test::RecordingEvents;
using session_test::TempDir;

// The message the scripted microphone gives for a failed open; the table expects it back
// unchanged, behind the "!" that answer_text puts before errors.
constexpr const char* kBrokenMessage = "선택한 마이크를 찾을 수 없습니다.";
// The identifier is in upper case, while answer_text masks lower-case hex digits only. A row
// expecting "encounter_id":"<id>" therefore also fails if the identifier is answered without being
// lower-cased.
constexpr const char* kStart =
    R"({"encounter_id":"8D6B5F32-0C1E-4F7A-9A3B-2C4D5E6F7A8B","device_id":"fake:rec",)"
    R"("server_url":"http://127.0.0.1:9/api/v1/","token":"tok"})";

session::SessionTimings fast_timings() {
  session::SessionTimings t;
  t.status_interval = 50ms;
  t.flush_interval = 100ms;
  t.no_sound_after = 300ms;
  t.reopen_interval = 150ms;
  t.dead_input_after = 1s;
  return t;
}

live::LiveConfig fast_live() {
  live::LiveConfig c;
  c.connect_timeout = 200ms;
  c.ready_timeout = 200ms;
  c.send_timeout = 200ms;
  c.backoff_initial = 50ms;
  c.backoff_max = 200ms;
  c.stop_drain = 100ms;
  return c;
}

struct Step {
  std::string command;
  std::string payload = "{}";
};

// Records events; can be told to throw on level events, which ends a capture thread abnormally.
class RigEvents final : public EventSink {
 public:
  // The throw comes before the event is recorded, so a level that ends a thread leaves no trace in
  // recorded. The flag is atomic because the test sets it while a capture thread is emitting.
  void emit(AppEvent event) override {
    if (throw_on_level && std::holds_alternative<events::Level>(event)) {
      throw std::runtime_error("event sink failed");
    }
    recorded.emit(std::move(event));
  }
  RecordingEvents recorded;
  std::atomic<bool> throw_on_level{false};
};

// One application's recorder over a fake microphone on which "fake:broken" cannot be opened.
// It notes whether a stream was ever opened while another one was still open.
class Rig {
 public:
  // The ASSERT macros cannot be used in a constructor, so a failed setup throws instead. The state
  // is built last, from the folders, backend, events and uploads prepared before it.
  explicit Rig(runtime::Handle runtime) {
    fs::create_directories(dir_.path() / "recordings");
    fs::create_directories(dir_.path() / "clips");
    backend_->set_script([this](const std::optional<std::string>& device,
                                int) -> Result<capture::FakeStreamSpec> {
      // Runs on every attempt to open a stream, before the device is looked at, so an attempt on a
      // broken microphone while another stream is live counts as an overlap too.
      if (backend_->live_streams() > 0) overlapped_ = true;
      if (device == "fake:broken" || unplugged_) {
        return fail(ErrorCode::device_not_found, kBrokenMessage);
      }
      return capture::FakeStreamSpec{};
    });
    auto uploads = upload::UploadService::create(dir_.path(), events_, net::tls_client_config(),
                                                 upload::UploadTimings{});
    if (!uploads) throw std::runtime_error(uploads.error().message);
    state_ = std::make_shared<RecorderState>(std::move(runtime), dir_.path(), fast_timings(),
                                             fast_live(), backend_, events_, *uploads,
                                             net::tls_client_config());
  }
  // Ends whatever still runs while the members are alive: the script above holds this and writes
  // overlapped_, and overlapped_ and unplugged_ are the first members to be destroyed. A test that
  // already called finish_recorder_at_exit gets here as well, so that function has to bear a
  // second call.
  ~Rig() { finish_recorder_at_exit(*state_); }

  // Arguments are read without a check on the result, so a payload has to fit its command; refused
  // arguments are tested by calling the command directly.
  Result<Json> call(const Step& step) {
    const shell::Payload payload = nlohmann::json::parse(step.payload);
    RecorderState& s = *state_;
    const std::string& c = step.command;
    if (c == "recording_start") return recording_start(s, *read_args<RecordingStartArgs>(payload));
    if (c == "recording_pause") return recording_pause(s);
    if (c == "recording_resume") return recording_resume(s);
    if (c == "recording_stop") return recording_stop(s);
    if (c == "recording_status") return recording_status(s);
    if (c == "audio_start_monitor") return audio_start_monitor(s, *read_device_args(payload));
    if (c == "audio_stop_monitor") return audio_stop_monitor(s);
    if (c == "clip_record_start") return clip_record_start(s, *read_device_args(payload));
    if (c == "clip_record_stop") return clip_record_stop(s);
    if (c == "audio_list_inputs") return audio_list_inputs(s);
    if (c == "uploads_pending") return uploads_pending(s);
    // Not a command: what the window does when its page is reloaded or left.
    if (c == "page_reload") {
      release_page_microphone(s);
      return Json(nullptr);
    }
    throw std::invalid_argument("unknown command " + c);
  }

  // The answer with identifiers, times and the data folder masked, or "!" and the message.
  std::string answer_text(const Result<Json>& r) const {
    if (!r) return "!" + r.error().message;
    std::string text = r->dump();
    // Identifiers are matched without word boundaries, because an underscore is a word character:
    // both identifiers in a recording's file name are masked, giving rec_<id>_<id>.wav.
    text = std::regex_replace(
        text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<id>");
    // The value runs up to the next comma or closing brace: "duration_sec":0.21} becomes
    // "duration_sec":<n>}, and the key stays visible.
    text = std::regex_replace(text, std::regex(R"("(elapsed|duration)_sec":[^,}]+)"),
                              "\"$1_sec\":<n>");
    const std::string dir = dir_.path().string();
    for (auto at = text.find(dir); at != std::string::npos; at = text.find(dir)) {
      text.replace(at, dir.size(), "<data>");
    }
    return text;
  }

  // "{activity} {device of the open stream} | wants {monitor device} | opens {n}".
  std::string situation() {
    std::string what = "idle";
    std::string wants = "none";
    {
      auto held = state_->lock();
      auto& slots = state_->slots(held);
      if (slots.activity) {
        what = std::visit(
            [](const auto& a) -> std::string {
              using T = std::decay_t<decltype(a)>;
              if constexpr (std::is_same_v<T, recorder::RecordingSession>) {
                // Taken from the request flag, so the text reads "paused" as soon as a pause is
                // requested, without waiting for the capture thread to follow.
                return a.handle.control()->pause_requested.load() ? "paused" : "recording";
              } else if constexpr (std::is_same_v<T, recorder::MonitorSession>) {
                return "monitor";
              } else {
                return "clip";
              }
            },
            *slots.activity);
      }
      // Two optionals are nested here: no monitor_device reads "none", a monitor_device without an
      // identifier reads "default", and otherwise the identifier itself is shown.
      if (slots.monitor_device) wants = slots.monitor_device->device_id.value_or("default");
    }
    const auto calls = backend_->calls();
    std::string device = "-";
    if (backend_->live_streams() > 1) device = "TWO-STREAMS";
    if (backend_->live_streams() == 1) {
      // Walks back from the newest call to the last open that succeeded, since that is the live
      // stream. With the calls fake:mon, fake:broken, fake:mon the first step finds it; after a
      // failed open with no stream left this loop is not reached and the device stays "-".
      for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->opened) {
          device = it->device_id.value_or("default");
          break;
        }
      }
    }
    // The count includes failed attempts: an idle recorder whose clip start hits fake:broken ends
    // at "opens 1" with no stream.
    return what + " " + device + " | wants " + wants + " | opens " + std::to_string(calls.size());
  }

  RecorderState& state() { return *state_; }
  capture::FakeAudioBackend& backend() { return *backend_; }
  RecordingEvents& events() { return events_->recorded; }
  void throw_on_level(bool on) { events_->throw_on_level = on; }
  // While unplugged, every microphone fails to open.
  void set_unplugged(bool on) { unplugged_ = on; }
  const fs::path& dir() const { return dir_.path(); }
  bool overlapped() const { return overlapped_; }

 private:
  // Members are destroyed in reverse order: the recorder state goes before the events, the backend
  // and the folder it was given.
  TempDir dir_;
  std::shared_ptr<capture::FakeAudioBackend> backend_ =
      std::make_shared<capture::FakeAudioBackend>();
  std::shared_ptr<RigEvents> events_ = std::make_shared<RigEvents>();
  std::shared_ptr<RecorderState> state_;
  // Both flags are atomic because a session can open a stream from its own thread, for example
  // when it reopens a lost microphone, while the test reads or sets them.
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> unplugged_{false};
};

class RecorderCommands : public ::testing::Test {
 protected:
  // Lives in the fixture, so it outlasts the Rig objects, which are locals of the test bodies and
  // end their sessions in their destructors.
  runtime::Runtime runtime_{runtime::RuntimeOptions{4}};
};

// Drives the table below: each row builds a fresh Rig, replays the setup steps, issues one command
// and compares the masked answer and the situation text as whole strings. A new command or state
// needs its rows here, and a changed rule shows up as a changed expectation.
TEST_F(RecorderCommands, EveryCommandInEveryStateAnswersAndLeavesTheExpectedActivity) {
  // The setups grow out of each other: clip and recording start from the running monitor, paused
  // from the recording. That is why their rows begin at "opens 2", one for the monitor and one for
  // the stream that replaced it.
  const std::vector<Step> idle;
  const std::vector<Step> monitor{{"audio_start_monitor", R"({"device_id":"fake:mon"})"}};
  std::vector<Step> clip = monitor;
  // Spelled deviceId here and device_id in the steps around it: the device arguments are read in
  // both spellings.
  clip.push_back({"clip_record_start", R"({"deviceId":"fake:clip"})"});
  std::vector<Step> recording = monitor;
  recording.push_back({"recording_start", kStart});
  std::vector<Step> paused = recording;
  paused.push_back({"recording_pause"});

  const std::string no_recording = "!진행 중인 녹음이 없습니다.";
  const std::string no_clip = "!진행 중인 목소리 녹음이 없습니다.";
  const std::string started = R"({"client_id":"<id>"})";
  // Compared as text, so the order of the keys counts as well; the clip answer below has file_path
  // before duration_sec, this one after it.
  const std::string stopped =
      R"({"client_id":"<id>","duration_sec":<n>,"file_path":"<data>/recordings/rec_<id>_<id>.wav"})";
  const std::string clip_done = R"({"file_path":"<data>/clips/clip_<id>.wav","duration_sec":<n>})";
  const std::string status_recording =
      R"({"client_id":"<id>","encounter_id":"<id>","state":"recording","elapsed_sec":<n>})";
  const std::string status_paused =
      R"({"client_id":"<id>","encounter_id":"<id>","state":"paused","elapsed_sec":<n>})";
  const std::string broken = std::string("!") + kBrokenMessage;

  struct Row {
    const char* name;
    std::vector<Step> setup;
    Step command;
    std::string answer;
    std::string after;
  };
  // The last number tells how often a microphone was tried. Starting a clip on fake:broken over
  // the monitor gives 3: the monitor's open, the failed clip and the monitor's return. Starting a
  // recording on fake:broken from the same state gives 2 and "wants none", because a recording
  // forgets the monitor even when its start fails.
  const std::vector<Row> rows = {
      // Nothing runs.
      {"idle", idle, {"recording_start", kStart}, started, "recording fake:rec | wants none | opens 1"},
      {"idle", idle, {"recording_pause"}, no_recording, "idle - | wants none | opens 0"},
      {"idle", idle, {"recording_resume"}, no_recording, "idle - | wants none | opens 0"},
      {"idle", idle, {"recording_stop"}, no_recording, "idle - | wants none | opens 0"},
      {"idle", idle, {"recording_status"}, "null", "idle - | wants none | opens 0"},
      {"idle", idle, {"audio_start_monitor", R"({"device_id":"fake:new"})"}, "null",
       "monitor fake:new | wants fake:new | opens 1"},
      {"idle", idle, {"audio_start_monitor", R"({"deviceId":null})"}, "null",
       "monitor default | wants default | opens 1"},
      {"idle", idle, {"audio_stop_monitor"}, "null", "idle - | wants none | opens 0"},
      {"idle", idle, {"clip_record_start", R"({"device_id":"fake:clip"})"}, "null",
       "clip fake:clip | wants none | opens 1"},
      {"idle", idle, {"clip_record_start", R"({"device_id":"fake:broken"})"}, broken,
       "idle - | wants none | opens 1"},
      {"idle", idle, {"clip_record_stop"}, no_clip, "idle - | wants none | opens 0"},
      {"idle", idle, {"page_reload"}, "null", "idle - | wants none | opens 0"},

      // The level monitor runs on fake:mon.
      {"monitor", monitor, {"recording_start", kStart}, started,
       "recording fake:rec | wants none | opens 2"},
      {"monitor", monitor, {"recording_start", R"({"encounter_id":"8d6b5f32-0c1e-4f7a-9a3b-2c4d5e6f7a8b","device_id":"fake:broken","server_url":"http://127.0.0.1:9","token":"t"})"},
       broken, "idle - | wants none | opens 2"},
      {"monitor", monitor, {"recording_pause"}, no_recording, "monitor fake:mon | wants fake:mon | opens 1"},
      {"monitor", monitor, {"recording_resume"}, no_recording, "monitor fake:mon | wants fake:mon | opens 1"},
      {"monitor", monitor, {"recording_stop"}, no_recording, "monitor fake:mon | wants fake:mon | opens 1"},
      {"monitor", monitor, {"recording_status"}, "null", "monitor fake:mon | wants fake:mon | opens 1"},
      {"monitor", monitor, {"audio_start_monitor", R"({"device_id":"fake:mon"})"}, "null",
       "monitor fake:mon | wants fake:mon | opens 2"},
      {"monitor", monitor, {"audio_start_monitor", "{}"}, "null",
       "monitor default | wants default | opens 2"},
      {"monitor", monitor, {"audio_start_monitor", R"({"device_id":"fake:broken"})"}, broken,
       "idle - | wants none | opens 2"},
      {"monitor", monitor, {"audio_stop_monitor"}, "null", "idle - | wants none | opens 1"},
      {"monitor", monitor, {"clip_record_start", R"({"device_id":"fake:clip"})"}, "null",
       "clip fake:clip | wants fake:mon | opens 2"},
      {"monitor", monitor, {"clip_record_start", R"({"device_id":"fake:broken"})"}, broken,
       "monitor fake:mon | wants fake:mon | opens 3"},
      {"monitor", monitor, {"clip_record_stop"}, no_clip, "monitor fake:mon | wants fake:mon | opens 1"},
      {"monitor", monitor, {"page_reload"}, "null", "idle - | wants none | opens 1"},

      // A voice clip runs on fake:clip; the monitor was on fake:mon.
      {"clip", clip, {"recording_start", kStart},
       "!목소리를 녹음하는 중입니다. 끝낸 뒤에 진료 녹음을 시작해 주세요.",
       "clip fake:clip | wants fake:mon | opens 2"},
      {"clip", clip, {"recording_pause"}, no_recording, "clip fake:clip | wants fake:mon | opens 2"},
      {"clip", clip, {"recording_resume"}, no_recording, "clip fake:clip | wants fake:mon | opens 2"},
      {"clip", clip, {"recording_stop"}, no_recording, "clip fake:clip | wants fake:mon | opens 2"},
      {"clip", clip, {"recording_status"}, "null", "clip fake:clip | wants fake:mon | opens 2"},
      {"clip", clip, {"audio_start_monitor", R"({"device_id":"fake:new"})"}, "null",
       "clip fake:clip | wants fake:new | opens 2"},
      {"clip", clip, {"audio_stop_monitor"}, "null", "clip fake:clip | wants none | opens 2"},
      {"clip", clip, {"clip_record_start", R"({"device_id":"fake:other"})"},
       "!이미 목소리를 녹음하고 있습니다.", "clip fake:clip | wants fake:mon | opens 2"},
      {"clip", clip, {"clip_record_stop"}, clip_done, "monitor fake:mon | wants fake:mon | opens 3"},
      {"clip", clip, {"page_reload"}, "null", "idle - | wants none | opens 2"},

      // A consultation recording runs on fake:rec; starting it stopped the monitor for good.
      {"recording", recording, {"recording_start", kStart},
       "!이미 녹음 중입니다. 진행 중인 녹음을 먼저 끝내 주세요.",
       "recording fake:rec | wants none | opens 2"},
      {"recording", recording, {"recording_pause"}, "null", "paused fake:rec | wants none | opens 2"},
      {"recording", recording, {"recording_resume"}, "null", "recording fake:rec | wants none | opens 2"},
      {"recording", recording, {"recording_stop"}, stopped, "idle - | wants none | opens 2"},
      {"recording", recording, {"recording_status"}, status_recording,
       "recording fake:rec | wants none | opens 2"},
      {"recording", recording, {"audio_start_monitor", R"({"device_id":"fake:new"})"}, "null",
       "recording fake:rec | wants none | opens 2"},
      {"recording", recording, {"audio_stop_monitor"}, "null", "recording fake:rec | wants none | opens 2"},
      {"recording", recording, {"clip_record_start", R"({"device_id":"fake:clip"})"},
       "!진료를 녹음하는 중에는 목소리 녹음을 할 수 없습니다.",
       "recording fake:rec | wants none | opens 2"},
      {"recording", recording, {"clip_record_stop"}, no_clip, "recording fake:rec | wants none | opens 2"},
      // A reload ends what the page had opened, never the consultation.
      {"recording", recording, {"page_reload"}, "null", "recording fake:rec | wants none | opens 2"},

      // The recording is paused.
      {"paused", paused, {"recording_start", kStart},
       "!이미 녹음 중입니다. 진행 중인 녹음을 먼저 끝내 주세요.",
       "paused fake:rec | wants none | opens 2"},
      {"paused", paused, {"recording_pause"}, "null", "paused fake:rec | wants none | opens 2"},
      {"paused", paused, {"recording_resume"}, "null", "recording fake:rec | wants none | opens 2"},
      {"paused", paused, {"recording_stop"}, stopped, "idle - | wants none | opens 2"},
      {"paused", paused, {"recording_status"}, status_paused, "paused fake:rec | wants none | opens 2"},
      {"paused", paused, {"audio_start_monitor", "{}"}, "null", "paused fake:rec | wants none | opens 2"},
      {"paused", paused, {"audio_stop_monitor"}, "null", "paused fake:rec | wants none | opens 2"},
      {"paused", paused, {"clip_record_start", "{}"},
       "!진료를 녹음하는 중에는 목소리 녹음을 할 수 없습니다.",
       "paused fake:rec | wants none | opens 2"},
      {"paused", paused, {"clip_record_stop"}, no_clip, "paused fake:rec | wants none | opens 2"},
      {"paused", paused, {"page_reload"}, "null", "paused fake:rec | wants none | opens 2"},

      // Where the level monitor comes back after a clip.
      {"clip after the default monitor",
       {{"audio_start_monitor", "{}"}, {"clip_record_start", R"({"device_id":"fake:clip"})"}},
       {"clip_record_stop"}, clip_done, "monitor default | wants default | opens 3"},
      {"clip after a failed monitor start",
       {{"audio_start_monitor", R"({"device_id":"fake:mon"})"},
        {"audio_start_monitor", R"({"device_id":"fake:broken"})"},
        {"clip_record_start", R"({"device_id":"fake:clip"})"}},
       {"clip_record_stop"}, clip_done, "idle - | wants none | opens 3"},
      {"clip after a monitor was chosen during it",
       {{"audio_start_monitor", R"({"device_id":"fake:mon"})"},
        {"clip_record_start", R"({"device_id":"fake:clip"})"},
        {"audio_start_monitor", R"({"device_id":"fake:new"})"}},
       {"clip_record_stop"}, clip_done, "monitor fake:new | wants fake:new | opens 3"},
      {"clip after the monitor was stopped during it",
       {{"audio_start_monitor", R"({"device_id":"fake:mon"})"},
        {"clip_record_start", R"({"device_id":"fake:clip"})"},
        {"audio_stop_monitor"}},
       {"clip_record_stop"}, clip_done, "idle - | wants none | opens 2"},
      {"monitor wanted on a microphone that is gone by the clip's end",
       {{"audio_start_monitor", R"({"device_id":"fake:mon"})"},
        {"clip_record_start", R"({"device_id":"fake:clip"})"},
        {"audio_start_monitor", R"({"device_id":"fake:broken"})"}},
       {"clip_record_stop"}, clip_done, "idle - | wants none | opens 3"},
      {"monitor after a recording",
       recording, {"recording_stop"}, stopped, "idle - | wants none | opens 2"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " / " + row.command.command + " " + row.command.payload);
    Rig rig(runtime_.handle());
    for (const auto& step : row.setup) {
      auto r = rig.call(step);
      // A setup step may fail only when its payload names the broken microphone; the row with a
      // failed monitor start needs that. The error text is evaluated only if the assertion fails,
      // so it is not read from a successful result.
      ASSERT_TRUE(r || step.payload.find("broken") != std::string::npos)
          << step.command << ": " << r.error().message;
    }
    EXPECT_EQ(rig.answer_text(rig.call(row.command)), row.answer);
    EXPECT_EQ(rig.situation(), row.after);
    // Covers the setup as well as the command, because the flag is never cleared within a Rig.
    EXPECT_FALSE(rig.overlapped()) << "a stream opened while another was open";
  }
}

// Calls recording_start directly with ready-made arguments, which lets it pass tokens with control
// characters without going through JSON.
TEST_F(RecorderCommands, RecordingStartRefusesBadArgumentsBeforeOpeningAnything) {
  const std::string uuid = "8d6b5f32-0c1e-4f7a-9a3b-2c4d5e6f7a8b";
  const std::string bad_id = "진료 ID 형식이 올바르지 않습니다.";
  const std::string bad_url =
      "서버 주소가 올바르지 않습니다. https://로 시작하는 주소를 설정에서 확인해 주세요.";
  const std::string no_login = "로그인 정보가 없습니다. 다시 로그인해 주세요.";
  struct Row {
    std::string encounter_id, server_url, token, message;
  };
  // The order of the checks shows in the rows with more than one bad field: the message is that of
  // the first check to fail. The tokens at the end carry CR LF, NUL, DEL and U+0085. The NUL row
  // gives the length 4 because the plain constructor would stop at the NUL and leave the
  // acceptable token "ab"; the split literals keep the letter c out of the hex escape before it.
  const std::vector<Row> rows = {
      {"8d6b5f32-0c1e-4f7a-9a3b2c4d5e6f7a8b", "http://h", "t", bad_id},
      {"{8d6b5f320c1e4f7a9a3b2c4d5e6f7a8b}", "http://h", "t", bad_id},
      {"", "http://h", "t", bad_id},
      // The identifier is checked first, then the address, then the token.
      {"nope", "ftp://h", "   ", bad_id},
      {uuid, "ftp://h", "   ", bad_url},
      {uuid, "https://", "t", bad_url},
      {uuid, "https://h", "   ", no_login},
      {uuid, "https://h", "", no_login},
      {uuid, "https://h", "\t\n", no_login},
      {uuid, "https://h", "abc\r\nX-Injected: 1", no_login},
      {uuid, "https://h", std::string("ab\0c", 4), no_login},
      {uuid, "https://h", "ab\x7f" "c", no_login},
      {uuid, "https://h", "ab\xc2\x85" "c", no_login},
  };
  // One Rig serves all rows: a refused start leaves nothing running, so the next row meets the
  // same idle recorder, and one check after the loop covers them together.
  Rig rig(runtime_.handle());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encounter_id + " " + row.server_url + " [" + row.token + "]");
    auto r = recording_start(rig.state(),
                             RecordingStartArgs{row.encounter_id, std::nullopt, row.server_url, row.token});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.message);
    EXPECT_EQ(r.error().code, ErrorCode::invalid_argument);
  }
  EXPECT_TRUE(rig.backend().calls().empty());
  EXPECT_TRUE(fs::is_empty(rig.dir() / "recordings"));
  // A non-ASCII token without control characters is a token.
  EXPECT_TRUE(check_token("토큰 \xc2\xa0x"));
}

// Follows one recording from untidy arguments to its file, queue entry and upload target. The
// identifier loses its spaces, braces and capitals, the address its spaces and /api/v1/, while the
// token keeps even its surrounding spaces.
TEST_F(RecorderCommands, NormalisedEncounterNamesTheFileAndTheQueueItemAndTheTokenStaysAsGiven) {
  Rig rig(runtime_.handle());
  auto started = recording_start(
      rig.state(), RecordingStartArgs{"  {8D6B5F32-0C1E-4F7A-9A3B-2C4D5E6F7A8B} ", std::nullopt,
                                      " https://clinic.example/api/v1/ ", " t "});
  ASSERT_TRUE(started) << started.error().message;
  const std::string client_id = (*started)["client_id"];
  // 36 characters are 32 hex digits and 4 hyphens; index 14 is the first digit of the third group,
  // which holds the version of a UUID, here 4.
  EXPECT_EQ(client_id.size(), 36u);
  EXPECT_EQ(client_id[14], '4');
  EXPECT_EQ((*recording_status(rig.state()))["encounter_id"], "8d6b5f32-0c1e-4f7a-9a3b-2c4d5e6f7a8b");
  EXPECT_EQ(rig.backend().calls().at(0).device_id, std::nullopt);
  std::this_thread::sleep_for(200ms);

  auto stopped = recording_stop(rig.state());
  ASSERT_TRUE(stopped) << stopped.error().message;
  const fs::path file = rig.dir() / "recordings" /
                        ("rec_8d6b5f32-0c1e-4f7a-9a3b-2c4d5e6f7a8b_" + client_id + ".wav");
  EXPECT_EQ((*stopped)["file_path"], file.string());
  EXPECT_GT((*stopped)["duration_sec"].get<double>(), 0.1);
  EXPECT_TRUE(fs::exists(file));

  const auto pending = uploads_pending(rig.state());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["client_id"], client_id);
  EXPECT_EQ((*pending)[0]["encounter_id"], "8d6b5f32-0c1e-4f7a-9a3b-2c4d5e6f7a8b");
  // The whole string has to match, so a fraction of a second, or an offset such as +00:00 in place
  // of the Z, fails.
  EXPECT_TRUE(std::regex_match((*pending)[0]["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const auto target =
      rig.state().uploads->with_inner([](upload::UploadInner& inner) { return inner.target; });
  ASSERT_TRUE(target);
  EXPECT_EQ(target->server_url, "https://clinic.example");
  EXPECT_EQ(target->token, " t ");
}

TEST_F(RecorderCommands, PausedRecordingStopsCountingAndResumeAfterALostMicrophoneSaysSo) {
  Rig rig(runtime_.handle());
  ASSERT_TRUE(rig.call({"recording_start", kStart}));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(rig.answer_text(rig.call({"recording_pause"})), "null");
  EXPECT_EQ(rig.answer_text(rig.call({"recording_pause"})), "null");
  // Gives the capture thread time to act on the pause before the first reading; two readings 300
  // ms apart must then be exactly equal.
  std::this_thread::sleep_for(150ms);
  const auto first = *recording_status(rig.state());
  std::this_thread::sleep_for(300ms);
  const auto second = *recording_status(rig.state());
  EXPECT_EQ(second["state"], "paused");
  EXPECT_GT(first["elapsed_sec"].get<double>(), 0.0);
  EXPECT_EQ(first["elapsed_sec"], second["elapsed_sec"]);

  EXPECT_EQ(rig.answer_text(rig.call({"recording_resume"})), "null");
  // The phases come from another thread, so the test waits for them. At least three entries ending
  // in paused, recording mean that some phase came before the pause, as in recording, paused,
  // recording.
  ASSERT_TRUE(rig.events().wait_until(
      [](const RecordingEvents& e) {
        const auto p = e.phases();
        return p.size() >= 3 && p[p.size() - 2] == RecordingPhase::paused &&
               p.back() == RecordingPhase::recording;
      },
      2s));
  EXPECT_EQ((*recording_status(rig.state()))["state"], "recording");

  // The microphone goes away: the session waits for it, and resume says so but still wakes it.
  rig.set_unplugged(true);
  // The unplugging comes first: were the error sent before it, the session could reopen the
  // microphone at once and never show a lost signal.
  rig.backend().last_stream()->send(capture::input::Error{
      AppError{ErrorCode::device_lost, "마이크 연결이 끊겼습니다."}});
  auto& control = *std::get<recorder::RecordingSession>(
                       *rig.state().slots(rig.state().lock()).activity)
                       .handle.control();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!control.no_signal.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(control.no_signal.load());
  // No pause is requested at this point; the lost signal alone makes the status read "paused".
  EXPECT_EQ((*recording_status(rig.state()))["state"], "paused");
  // Counted while no open can succeed, so a count one higher later can only be the reopened
  // stream.
  const std::size_t streams = rig.backend().streams().size();
  EXPECT_EQ(rig.answer_text(rig.call({"recording_resume"})),
            "!녹음 중에 마이크 연결이 끊겼습니다. 지금까지 녹음한 내용은 저장되어 있습니다. "
            "마이크를 다시 연결하면 이어서 녹음합니다.");
  // The resume answered with an error, yet it must not leave a pause request behind, or recording
  // would not go on once the microphone is back.
  EXPECT_FALSE(control.pause_requested.load());
  // Once the microphone is back, recording goes on without another call.
  rig.set_unplugged(false);
  ASSERT_TRUE(rig.backend().wait_for_streams(streams + 1, 2s));
  const auto before = control.samples_written.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(control.samples_written.load(), before);
  EXPECT_EQ((*recording_status(rig.state()))["state"], "recording");
}

// Stopping straight after the start may leave no sound at all; the answer still has to name a
// complete file of its own.
TEST_F(RecorderCommands, EachClipIsANewValidFileEvenWhenStoppedAtOnce) {
  Rig rig(runtime_.handle());
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig.call({"clip_record_start", "{}"}));
    auto clip = rig.call({"clip_record_stop"});
    ASSERT_TRUE(clip) << clip.error().message;
    EXPECT_GE((*clip)["duration_sec"].get<double>(), 0.0);
    paths.push_back((*clip)["file_path"]);
    // 44 bytes is the size of a plain PCM WAV header, so even a clip without samples reaches it.
    EXPECT_GE(fs::file_size(paths.back()), 44u);
    std::ifstream in(paths.back(), std::ios::binary);
    std::string riff(4, '\0');
    in.read(riff.data(), 4);
    EXPECT_EQ(riff, "RIFF");
  }
  EXPECT_NE(paths[0], paths[1]);
  // Clips make no recording://state events; the level monitor neither.
  EXPECT_TRUE(rig.events().of<events::RecordingState>().empty());
}

TEST_F(RecorderCommands, ClipStartRemovesClipsOlderThanADay) {
  Rig rig(runtime_.handle());
  const fs::path old = rig.dir() / "clips" / "clip_old.wav";
  // The temporary stream closes at the end of this statement. The time is set back only
  // afterwards, since a later write would bring it up to now again.
  std::ofstream(old) << "x";
  fs::last_write_time(old, fs::file_time_type::clock::now() - 25h);
  ASSERT_TRUE(rig.call({"clip_record_start", "{}"}));
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(RecorderCommands, ClipWhoseSessionFailedIsAnsweredWithSoundAndDeletedWithout) {
  {
    Rig rig(runtime_.handle());
    // Only the header fits on the disk: the first flush fails and ends the session, after some
    // samples went into the file's buffer.
    session_test::FileSizeLimit full_disk(44);
    // The limit is declared after the Rig, so it is gone again before the Rig's destructor ends
    // its work.
    ASSERT_TRUE(full_disk.ok());
    ASSERT_TRUE(rig.call({"clip_record_start", "{}"}));
    std::this_thread::sleep_for(400ms);
    auto clip = rig.call({"clip_record_stop"});
    ASSERT_TRUE(clip) << clip.error().message;
    EXPECT_TRUE(fs::exists((*clip)["file_path"].get<std::string>()));
  }
  {
    // A thread that ends abnormally reports no samples: the clip is deleted and the error told.
    Rig rig(runtime_.handle());
    ASSERT_TRUE(rig.call({"audio_start_monitor", R"({"device_id":"fake:mon"})"}));
    ASSERT_TRUE(rig.call({"clip_record_start", "{}"}));
    // Switched on only once the clip runs, and off again before the stop: the monitor that the
    // stop brings back uses the same event sink and would otherwise fail too.
    rig.throw_on_level(true);
    std::this_thread::sleep_for(300ms);
    rig.throw_on_level(false);
    auto clip = rig.call({"clip_record_stop"});
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error().code, ErrorCode::audio);
    EXPECT_TRUE(fs::is_empty(rig.dir() / "clips"));
    // The monitor came back before the error was looked at.
    EXPECT_EQ(rig.situation(), "monitor fake:mon | wants fake:mon | opens 3");
  }
}

// A session whose thread has ended stays in its slot, and the status calls it paused. The next
// start has to put it away first: it queues the old recording and then records under a new
// client_id.
TEST_F(RecorderCommands, RecordingWhoseThreadEndedIsPausedAndQueuedByTheNextStart) {
  Rig rig(runtime_.handle());
  // An optional, so that the limit can be lifted in the middle of the test while the Rig lives on.
  std::optional<session_test::FileSizeLimit> full_disk;
  // Room for the header and 8000 bytes of sound, so that the recording has something to queue
  // before a write fails.
  full_disk.emplace(44 + 8000);
  auto first = rig.call({"recording_start", kStart});
  ASSERT_TRUE(first);
  auto& state = rig.state();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // Takes the lock anew for each look and gives it back on return, so the lock is not held while
  // the test sleeps.
  auto finished = [&] {
    auto held = state.lock();
    return std::get<recorder::RecordingSession>(*state.slots(held).activity).handle.is_finished();
  };
  while (!finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(finished());
  EXPECT_EQ((*recording_status(state))["state"], "paused");
  full_disk.reset();

  auto second = rig.call({"recording_start", kStart});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE((*second)["client_id"], (*first)["client_id"]);
  const auto pending = *uploads_pending(state);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["client_id"], (*first)["client_id"]);
  EXPECT_EQ((*recording_status(state))["client_id"], (*second)["client_id"]);
}

TEST_F(RecorderCommands, ListsTheMicrophonesInTheBackendsOrder) {
  Rig rig(runtime_.handle());
  EXPECT_EQ(rig.answer_text(rig.call({"audio_list_inputs"})), "[]");
  // The devices are in neither alphabetical nor default-first order, so such a sorting would show,
  // and the quotes in one name check the escaping in the JSON text.
  rig.backend().set_devices(std::vector<capture::InputDevice>{{"fake:b", "B mic", false},
                                                              {"fake:a", "A \"mic\"", true}});
  ASSERT_TRUE(rig.call({"recording_start", kStart}));
  // Answers while a recording holds the microphone.
  EXPECT_EQ(rig.answer_text(rig.call({"audio_list_inputs"})),
            R"([{"id":"fake:b","name":"B mic","is_default":false},)"
            R"({"id":"fake:a","name":"A \"mic\"","is_default":true}])");
  rig.backend().set_devices(fail(ErrorCode::audio, "마이크 목록을 읽을 수 없습니다."));
  EXPECT_EQ(rig.answer_text(rig.call({"audio_list_inputs"})), "!마이크 목록을 읽을 수 없습니다.");
}

// At exit a recording is finished and waits in the upload queue, whereas a clip is not queued: its
// file simply remains in the clips folder.
TEST_F(RecorderCommands, ExitFinishesTheRecordingIntoTheQueueAndLeavesAClipFile) {
  {
    Rig rig(runtime_.handle());
    ASSERT_TRUE(rig.call({"recording_start", kStart}));
    std::this_thread::sleep_for(150ms);
    finish_recorder_at_exit(rig.state());
    EXPECT_EQ(rig.situation(), "idle - | wants none | opens 1");
    EXPECT_EQ(uploads_pending(rig.state())->size(), 1u);
  }
  {
    Rig rig(runtime_.handle());
    ASSERT_TRUE(rig.call({"audio_start_monitor", "{}"}));
    ASSERT_TRUE(rig.call({"clip_record_start", "{}"}));
    std::this_thread::sleep_for(150ms);
    finish_recorder_at_exit(rig.state());
    // The monitor had been remembered through the clip, but exit must not bring it back: nothing
    // is wanted any more and the count stays at 2.
    EXPECT_EQ(rig.situation(), "idle - | wants none | opens 2");
    EXPECT_FALSE(fs::is_empty(rig.dir() / "clips"));
  }
}

}  // namespace
}  // namespace quorvel::commands
