// One consultation driven by the page's commands alone, through the dispatcher: speech into the private sound server's
// microphone, the live stream to a WebSocket server, pause and resume, the stop into the upload
// queue and the upload to an HTTP server, which the recording's own server (the live one) refuses
// until uploads_retry names the right one.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "capture/pulse_backend.hpp"
#include <future>

#include "commands/recorder_state.hpp"
#include "commands/register_commands.hpp"
#include "pulse_fixture.hpp"
#include "upload/upload_service.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pulse_test::Child;
using pulse_test::run;

// Comes back in the recording's file name and in the request paths of both servers.
constexpr const char* kEncounter = "5c0ffee0-1234-4abc-8def-0123456789ab";
constexpr const char* kToken = "token-7";

// A file that does not exist yet gives an empty string, which wait_for_port relies on while a
// server is starting.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One JSON value per line, blank lines skipped; a malformed line throws and so fails the test.
std::vector<nlohmann::json> read_lines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// Passes a command's answer to the waiting thread through a promise. A promise takes one value, so
// a second answer to the same call would throw.
class Responder final : public shell::Responder {
 public:
  explicit Responder(std::promise<std::string> answer) : answer_(std::move(answer)) {}
  void resolve_json(std::string text) override { answer_.set_value(text); }
  // The bytes themselves are dropped; the caller learns only that the answer was binary.
  void resolve_bytes(shell::Bytes) override { answer_.set_value("bytes"); }
  void reject(std::string message) override { answer_.set_value("!" + message); }

 private:
  std::promise<std::string> answer_;
};

// Calls a command as the main window's page does and waits for the answer: the JSON text, or
// "!" and the rejection.
std::string call(Dispatcher& dispatcher, std::string command,
                 nlohmann::json payload = nlohmann::json::object()) {
  std::promise<std::string> promise;
  // The future has to be taken first, because the promise is moved into the responder below and
  // has no state left here.
  auto answer = promise.get_future();
  shell::CommandCall c{std::move(command), std::move(payload), "main",
                       std::make_unique<Responder>(std::move(promise))};
  // A command that is not taken may never be answered, so this returns before waiting.
  if (!dispatcher.invoke_handler(c)) return "not taken";
  // Waits without a time limit. A responder destroyed without answering makes this throw a
  // broken-promise error.
  return answer.get();
}

// Waits until the file holds a line of text (a server's port).
int wait_for_port(const fs::path& path) {
  // 200 tries 50 ms apart give a server about 10 seconds; the result is then 0, which the test's
  // port checks refuse.
  for (int i = 0; i < 200; ++i) {
    const std::string text = read_text(path);
    // The closing newline shows that the number is complete: a half-written 8080 could otherwise
    // be read as 80.
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    // A file named exactly "port" is accepted without the newline; "live.port" is not.
    if (!text.empty() && path.filename() == "port") return std::stoi(text);
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// Keeps every event in the order of arrival. Thread-safe.
class EventLog final : public EventSink {
 public:
  void emit(AppEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so callers can walk the events without the lock while other threads go on
  // adding to the log.
  std::vector<AppEvent> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<UploadPhase> upload_phases() const {
    std::vector<UploadPhase> out;
    // all() takes the lock itself. The mutex is not recursive, so this method must not hold it
    // here.
    for (const auto& e : all()) {
      if (auto* u = std::get_if<events::UploadState>(&e)) out.push_back(u->state);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AppEvent> events_;
};

// The events whose words begin with one of `kinds`, as one line of words: a recording state only
// when it changes, repeats of a word collapsed. The recording's states and the live connection come
// from threads of their own, so only the order within each is the program's.
std::string event_story(const EventLog& log, std::initializer_list<std::string_view> kinds) {
  std::vector<std::string> words;
  std::string last_state;
  for (const auto& event : log.all()) {
    // Gives each event a word of the form "kind:detail", or an empty one that no non-empty prefix
    // can match.
    std::string word = std::visit(
        [](const auto& e) -> std::string {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, events::RecordingState>) {
            return "state:" + std::string(phase_name(e.state));
          } else if constexpr (std::is_same_v<T, events::LiveConnection>) {
            return e.connected ? "live:up" : "";  // the drop after the end comes at any time
          } else if constexpr (std::is_same_v<T, events::LiveMessage>) {
            return "message:" + e.json;
          } else if constexpr (std::is_same_v<T, events::UploadState>) {
            return "upload:" + std::string(phase_name(e.state));
          } else if constexpr (std::is_same_v<T, events::RecordingError>) {
            return "error:" + e.code;
          } else {
            return "";
          }
        },
        event);
    if (word.rfind("state:", 0) == 0) {
      // Compares with the last state, not the last word, so a repeated state is dropped even when
      // an upload event came between. A return to an earlier state, as in recording, paused,
      // recording, is kept.
      if (word == last_state) continue;
      last_state = word;
    }
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    const bool wanted = std::any_of(kinds.begin(), kinds.end(),
                                    [&](std::string_view k) { return word.rfind(k, 0) == 0; });
    // Only neighbouring repeats collapse: a second "upload:uploading" after "upload:failed" stays
    // in the story.
    if (wanted && (words.empty() || words.back() != word)) words.push_back(word);
  }
  std::string story;
  for (const auto& w : words) story += (story.empty() ? "" : " ") + w;
  return story;
}

TEST(Consultation, RecordedStreamedPausedStoppedAndUploadedThroughTheCommands) {
  const fs::path scratch = pulse_test::scratch();
  const fs::path data_dir = scratch / "data";
  const fs::path upload_dir = scratch / "upload-server";
  fs::create_directories(data_dir / "recordings");
  fs::create_directories(data_dir / "clips");
  fs::create_directories(upload_dir);
  pulse_test::speech_file();

  Child upload_server({"/usr/bin/python3", QUORVEL_UPLOAD_SERVER, "--dir", upload_dir.string()});
  // The transcript message is a JSON string inside the JSON script, hence the doubled escaping.
  // The script goes to bash in single quotes below, so it must not contain one.
  const std::string live_script =
      R"({"ready":"at_once","on_binary":{"5":["{\"type\":\"transcript\",\"text\":\"headache\"}"]}})";
  // With exec, Python takes over the shell's process, so stopping the child stops the server
  // itself. The server's standard output goes to the file that wait_for_port reads.
  Child live_server({"bash", "-c",
                     "exec /usr/bin/python3 '" + std::string(QUORVEL_LIVE_SERVER) + "' '" +
                         (scratch / "live.jsonl").string() + "' '" + live_script + "' > '" +
                         (scratch / "live.port").string() + "'"});
  const int upload_port = wait_for_port(upload_dir / "port");
  const int live_port = wait_for_port(scratch / "live.port");
  ASSERT_GT(upload_port, 0);
  ASSERT_GT(live_port, 0);

  auto sink = std::make_shared<EventLog>();
  runtime::Runtime runtime(runtime::RuntimeOptions{4});
  upload::UploadTimings upload_timings;
  upload_timings.retry_base = 60s;  // one failed attempt, then only uploads_retry tries again
  upload_timings.connect_timeout = 3s;
  upload_timings.request_timeout = 10s;
  auto uploads =
      upload::UploadService::create(data_dir, sink, net::tls_client_config(), upload_timings);
  ASSERT_TRUE(uploads) << uploads.error().message;
  upload::UploadService::spawn_worker(*uploads, runtime.handle());
  // Gets the same sink as the upload service, so recording, live and upload events land in one
  // log.
  auto state = std::make_shared<RecorderState>(
      runtime.handle(), data_dir, session::SessionTimings{}, live::LiveConfig{},
      std::make_shared<capture::SystemAudioBackend>(), sink, *uploads, net::tls_client_config());
  shell::StateRegistry states;
  states.manage(state);
  CommandTable table;
  register_recorder_commands(table);
  Dispatcher dispatcher(std::move(table), runtime.handle(), states);
  using nlohmann::json;

  // Playback starts ahead of the recording, so that speech is already running when the microphone
  // opens.
  auto player = pulse_test::play_speech();
  std::this_thread::sleep_for(300ms);
  const std::string live_server_url = "http://127.0.0.1:" + std::to_string(live_port) + "/api/v1";
  // A microphone that cannot be opened: refused, nothing held, and no connection is made.
  const std::string refused = call(dispatcher, "recording_start",
                                   {{"encounter_id", kEncounter},
                                    {"device_id", "pulse:no-such-microphone"},
                                    {"server_url", live_server_url},
                                    {"token", kToken}});
  // "!" is the mark call() puts before a rejection; the message is printed on failure but not
  // compared.
  EXPECT_EQ(refused.rfind("!", 0), 0u) << refused;
  // "null" means that no recording is active, so the refused start left none behind.
  EXPECT_EQ(call(dispatcher, "recording_status"), "null");

  // The keys are in camel case here and in snake case in the refused call; this start has to
  // succeed with them.
  const json started = json::parse(call(dispatcher, "recording_start",
                                        {{"encounterId", kEncounter},
                                         {"deviceId", "pulse:mic"},
                                         {"serverUrl", live_server_url},
                                         {"token", kToken}}));
  ASSERT_TRUE(started.contains("client_id")) << started;
  const std::string client_id = started["client_id"];

  // The waits make 2 s of recording, 1 s of pause and 1.5 s of recording.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(call(dispatcher, "recording_pause"), "null");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(json::parse(call(dispatcher, "recording_status"))["state"], "paused");
  EXPECT_EQ(call(dispatcher, "recording_resume"), "null");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(json::parse(call(dispatcher, "recording_status"))["state"], "recording");
  const std::string stop_text = call(dispatcher, "recording_stop");
  // Tested before parsing, so that a rejection shows its message instead of a JSON parse error.
  ASSERT_EQ(stop_text.rfind("{", 0), 0u) << stop_text;
  const json stopped = json::parse(stop_text);
  player.reset();
  const double duration = stopped["duration_sec"];
  // 2 s and 1.5 s make 3.5. If the pause were counted, the duration would be about 4.5 and outside
  // the tolerance.
  EXPECT_NEAR(duration, 3.5, 0.5);
  const fs::path recording = data_dir / "recordings" /
                             (std::string("rec_") + kEncounter + "_" + client_id + ".wav");
  EXPECT_EQ(stopped["file_path"], recording.string());

  // The recording's own server is the live one, which takes no upload.
  auto upload_phases = [&] { return sink->upload_phases(); };
  // Waits up to about 10 seconds for three phases: pending, uploading and failed.
  for (int i = 0; i < 200 && upload_phases().size() < 3; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(upload_phases().size(), 3u);
  // The failed item is still queued with its one attempt counted.
  EXPECT_EQ(json::parse(call(dispatcher, "uploads_pending")).at(0)["attempts"], 1);
  // A failed upload must leave the file in place, because the retry sends it.
  EXPECT_TRUE(fs::exists(recording));

  const std::string upload_server_url = "http://127.0.0.1:" + std::to_string(upload_port);
  // The arguments go as an array, by position, where recording_start was given an object.
  EXPECT_EQ(call(dispatcher, "uploads_retry", json::array({upload_server_url, kToken})), "null");
  // Two more phases are due, uploading and done. The loop does not fail by itself on a timeout;
  // the story below does.
  for (int i = 0; i < 200 && upload_phases().size() < 5; ++i) std::this_thread::sleep_for(50ms);

  // No "error:" word is expected although that kind is asked for, so a recording error, even one
  // from the refused start, would break the match.
  EXPECT_EQ(event_story(*sink, {"state:", "upload:", "error:"}),
            "state:recording state:paused state:recording state:stopped "
            "upload:pending upload:uploading upload:failed upload:uploading upload:done");
  EXPECT_EQ(event_story(*sink, {"message:", "live:"}),
            "message:{\"type\":\"ready\"} live:up "
            "message:{\"type\":\"transcript\",\"text\":\"headache\"}");
  // After the successful upload both the file and its queue entry must be gone.
  EXPECT_FALSE(fs::exists(recording));
  EXPECT_EQ(call(dispatcher, "uploads_pending"), "[]");
  EXPECT_EQ(call(dispatcher, "recording_status"), "null");

  // The upload server got the whole recording with the login.
  const auto requests = read_lines(upload_dir / "requests.jsonl");
  // The first attempt went to the live server, so this one sees a single request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], std::string("/api/v1/encounters/") + kEncounter + "/recordings");
  bool authorized = false;
  for (const auto& h : requests[0]["headers"]) {
    // Each header is a name and value pair; the |= lets the login stand anywhere among them.
    authorized |= h[0] == "Authorization" && h[1] == std::string("Bearer ") + kToken;
  }
  EXPECT_TRUE(authorized);
  const std::string uploaded = "'" + (upload_dir / "upload-0.bin").string() + "'";
  EXPECT_EQ(run("soxi -r " + uploaded), "16000");
  EXPECT_EQ(run("soxi -c " + uploaded), "1");
  // One sample lasts 1/16000 s, or 0.0000625 s, so this tolerance notices even a single lost
  // sample.
  EXPECT_NEAR(std::stod(run("soxi -D " + uploaded)), duration, 1e-6);
  // Shows that the file holds sound and not silence. sox prints its statistics on standard error,
  // hence the redirection into the pipe.
  EXPECT_GT(std::stod(run("sox " + uploaded + " -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}'")),
            0.01);

  // The live server heard the opening, every sample and the pause, in order.
  live_server.stop();
  upload_server.stop();
  // Read only after the server was stopped, so its log no longer grows.
  const auto live = read_lines(scratch / "live.jsonl");
  ASSERT_FALSE(live.empty());
  std::size_t openings = 0;
  // Entries without an "event" key count as "". A total of one also shows that the refused start
  // opened no connection.
  for (const auto& e : live) openings += e.value("event", "") == "request";
  EXPECT_EQ(openings, 1u);
  EXPECT_EQ(live[0]["event"], "request");
  EXPECT_EQ(live[0]["path"], std::string("/api/v1/encounters/") + kEncounter + "/live");
  std::vector<std::string> texts;
  std::size_t audio_bytes = 0, full_chunks = 0;
  for (const auto& e : live) {
    if (e.value("conn", 0) != 1 || !e.contains("frame")) continue;
    // The frame's text is itself JSON and is parsed a second time to get its type.
    if (e["frame"] == "text") texts.push_back(nlohmann::json::parse(e["text"].get<std::string>())["type"]);
    if (e["frame"] == "binary") {
      audio_bytes += e["size"].get<std::size_t>();
      // 3840 bytes are 1920 samples of two bytes, or 0.12 s at 16000 samples a second.
      full_chunks += e["size"] == 3840;
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"auth", "start", "pause", "resume", "stop"}));
  // For 3.5 s this is 56000 samples and 112000 bytes. Rounding is needed because the product may
  // fall just beside a whole number.
  EXPECT_EQ(audio_bytes, static_cast<std::size_t>(std::llround(duration * 16000)) * 2);
  // For 3.5 s, 29 full chunks fit and at least 27 are required, which leaves room for shorter
  // ones, such as at the pause and the stop.
  EXPECT_GE(full_chunks, static_cast<std::size_t>(duration / 0.12) - 2);
}

}  // namespace
}  // namespace quorvel::commands
