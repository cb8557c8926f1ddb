// The real shell with the embedded fixture page, stub commands and the real dispatcher. Every
// assertion is made from inside a WebKit page, through the page-side bridge.

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "lib/app_event_sink.hpp"
#include "lib/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "shell/application.hpp"
#include "shell/gl_renderer.hpp"
#include "shell/x11_display.hpp"
#include "shell_harness.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using shell_test::command_output;
using shell_test::pump_for;
using shell_test::pump_until;

// The overlay page only sets the flag that ShellTest::open() polls for. A page without
// window.fixtureReady would keep open() waiting until its poll gives up and the test fails.
constexpr std::string_view kOverlayPage =
    "<!doctype html><meta charset=\"utf-8\"><title>overlay</title>"
    "<script>window.fixtureReady = true;</script>";
// With default-src 'none' the page gets only what is listed here: its one inline script,
// fetch('/label') through 'self', and the command bridge through ipc:. Dropping 'self' or the ipc
// sources would break the overlay test before it reached the access rules.
constexpr std::string_view kOverlayPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost";

// Counts the stub bodies that really ran. It is atomic because the stubs are tasks of the runtime
// while the tests read it from their own thread. It is never reset, so a test takes the value
// before its calls and compares with it afterwards.
std::atomic<int> commands_run{0};

// Stands in for the desktop's opener: it keeps each address in order and starts no program. One
// instance serves the whole suite, so entries of an earlier test stay until a test clears them.
class RecordingOpener final : public shell::UriOpener {
 public:
  // Stores a copy, since the view is only sure to be valid during the call.
  void open(std::string_view uri) override { opened.emplace_back(uri); }
  std::vector<std::string> opened;
};

// Counts the call and answers with the given record, so a stub that returns its own arguments
// shows the page how they were parsed. Stubs that answer in another way have to raise the counter
// themselves.
CommandOutcome echo(ordered_json record) {
  ++commands_run;
  return answer(std::move(record));
}

// Builds the table for the real dispatcher. The lambdas are coroutines and capture nothing:
// captures would live in the lambda object and not in the coroutine's frame, while by-value
// parameters are moved into the frame and stay valid across suspension. A command in kCommandNames
// without an entry here gets the dispatcher's own answer.
CommandTable stub_commands() {
  CommandTable table;
  // The bytes include 0 and 255, which would be damaged if the answer travelled as C strings or as
  // UTF-8 text; 255 never occurs in valid UTF-8.
  table.set<FileArgs>("read_file_bytes", [](CommandRequest, FileArgs) -> runtime::Task<CommandOutcome> {
    ++commands_run;
    co_return answer_bytes({0, 1, 2, 255});
  });
  // Raises the counter by hand because it rejects instead of going through echo(). The test of
  // foreign simple requests calls this command and relies on the count.
  table.set<NoArgs>("recording_stop", [](CommandRequest, NoArgs) -> runtime::Task<CommandOutcome> {
    ++commands_run;
    co_return reject(AppError{ErrorCode::not_recording, "진행 중인 녹음이 없습니다."});
  });
  // The keys are set in an order that is not alphabetical, and the page's JSON text is compared
  // with it. A sorting json type would put elapsed_sec before encounter_id and fail that test.
  table.set<NoArgs>("recording_status", [](CommandRequest, NoArgs) -> runtime::Task<CommandOutcome> {
    ordered_json status;
    status["client_id"] = "c";
    status["encounter_id"] = "e";
    status["state"] = "paused";
    status["elapsed_sec"] = 1.5;
    co_return echo(status);
  });
  // Answers JSON null, which the page must receive as a successful null and not as a failure.
  table.set<NoArgs>("credential_get", [](CommandRequest, NoArgs) -> runtime::Task<CommandOutcome> {
    co_return echo(nullptr);
  });
  table.set<SavedLogin>("credential_set", [](CommandRequest, SavedLogin a) -> runtime::Task<CommandOutcome> {
    co_return echo({{"username", a.username}, {"password", a.password}});
  });
  table.set<ServerArgs>("uploads_retry", [](CommandRequest, ServerArgs a) -> runtime::Task<CommandOutcome> {
    co_return echo({{"server_url", a.server_url}, {"token", a.token}});
  });
  table.set<RecordingStartArgs>(
      "recording_start", [](CommandRequest, RecordingStartArgs a) -> runtime::Task<CommandOutcome> {
        // Starts as null so that an absent device still appears in the answer as "device_id": null
        // and is not left out.
        ordered_json device = nullptr;
        if (a.device_id) device = *a.device_id;
        co_return echo({{"encounter_id", a.encounter_id},
                        {"device_id", device},
                        {"server_url", a.server_url},
                        {"token", a.token}});
      });
  // The word "none" makes an argument that was not recognised visible: if the deviceId spelling
  // were ignored, the page would get "none" in place of "mic-1".
  table.set<DeviceArgs>("audio_start_monitor", [](CommandRequest, DeviceArgs a) -> runtime::Task<CommandOutcome> {
    co_return echo({{"device_id", a.device_id.value_or("none")}});
  });
  table.set<OnTopArgs>("window_set_always_on_top", [](CommandRequest, OnTopArgs a) -> runtime::Task<CommandOutcome> {
    co_return echo({{"on", a.on}});
  });
  return table;
}



// The asset server tool on a free loopback port; stopped by its process id.
class AssetServerProcess {
 public:
  // Starts the tool and returns once it has printed its address line. After a failed start or an
  // early end of output url_ stays empty, so tests check url() before using it.
  AssetServerProcess() {
    const char* argv[] = {QUORVEL_ASSET_SERVER, nullptr};
    int out = -1;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the process a direct child of the test, which the waitpid in
    // the destructor needs. Only standard output is piped.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, nullptr,
                                  &out, nullptr, &error)) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    // fdopen takes over the descriptor, so the fclose below closes the pipe too and no separate
    // close may follow.
    FILE* stream = fdopen(out, "r");
    char line[256] = {};
    // fgets blocks until the line is there, which also serves as the wait for the server. strcspn
    // gives the index of the newline or, without one, the whole length, so the line is cut
    // correctly in both cases.
    if (std::fgets(line, sizeof line, stream)) url_ = std::string(line, std::strcspn(line, "\n"));
    std::fclose(stream);
  }
  ~AssetServerProcess() {
    // After a failed start pid_ is still 0, and kill(0, ...) would signal the test's own process
    // group. The waitpid collects the ended child so that no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }
  unsigned short port() const {
    return static_cast<unsigned short>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  }

 private:
  GPid pid_ = 0;
  std::string url_;
};


// Runs its tests against one application, runtime and dispatcher, made once for the suite. A test
// opens windows with open(), looks into their pages with eval() or eval_json(), and TearDown()
// closes them, so that the next test can use the same window label again.
class ShellTest : public ::testing::Test {
 protected:
  // The order matters: the dispatcher needs the application's state and the runtime's handle, and
  // the command handler needs the dispatcher. All of it is ready before a test opens its first
  // page, so no page can call a command too early.
  static void SetUpTestSuite() {
    const char* scratch = g_getenv("QUORVEL_XVFB_DIR");
    opener_ = std::make_shared<RecordingOpener>();
    shell::ApplicationOptions options;
    options.webview_data_dir = fs::path(scratch ? scratch : g_get_tmp_dir()) / "webview";
    options.assets = &shell::embedded_assets();
    options.policy = config::content_security_policy();
    options.permissions = config::permissions();
    // The application and the fixture share this object, which is how a test sees the addresses
    // the shell passed on.
    options.opener = opener_;
    options.console_to_stdout = true;
    auto app = shell::Application::create(std::move(options));
    ASSERT_TRUE(app) << app.error();
    app_ = *app;
    runtime_ = new runtime::Runtime();
    dispatcher_ = new Dispatcher(stub_commands(), runtime_->handle(), app_->state(), app_);
    // The lambda can do without a capture because dispatcher_ is static. The dispatcher is never
    // deleted, so the handler stays valid for as long as the application may call it.
    app_->set_command_handler(
        [](shell::CommandCall& call) { return dispatcher_->invoke_handler(call); });
    // Serves the overlay page at "/" and, at "/label", the label of the webview that made the
    // request. The second path lets a page check that the shell ties a request to the right
    // window. Other paths get 404.
    app_->register_scheme("capture", [](const shell::SchemeRequest& request) {
      shell::SchemeResponse response;
      // Assigned before the branches, so the policy header of the page is added to this list and
      // does not get overwritten by it.
      response.headers = {{"Cache-Control", "no-store"}};
      if (request.path == "/") {
        response.content_type = "text/html; charset=utf-8";
        response.headers.emplace_back("Content-Security-Policy", std::string(kOverlayPolicy));
        response.body = std::string(kOverlayPage);
      } else if (request.path == "/label") {
        response.content_type = "text/plain";
        response.body = request.webview_label;
      } else {
        response.status = 404;
      }
      return response;
    });
  }

  void TearDown() override {
    for (const auto& label : opened_) {
      // Looks the window up by label instead of keeping a pointer: one that is already gone, or
      // was never made, gives null and is skipped.
      if (auto* window = app_->window(label)) window->close();
    }
    // Lets the main loop finish the closing before the next test opens a window with the same
    // label.
    pump_for(100ms);
  }

  // The text is the body of an asynchronous function in the page: it hands its result back with
  // return and may use await. The result comes as JSON text, so true arrives as "true" and the
  // number 3 as "3".
  std::string eval(shell::Window* window, const std::string& body) {
    return shell_test::eval(window, body);
  }
  // Parses without exceptions: text that is not JSON gives a discarded value, and the check
  // reports the text itself as the failure.
  json eval_json(shell::Window* window, const std::string& body) {
    const std::string text = eval(window, body);
    json value = json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << text;
    return value;
  }

  shell::Window* open(shell::WindowOptions options) {
    // The label must be noted before options is moved from on the next line. It is noted even if
    // creating the window then fails, which TearDown() tolerates.
    opened_.push_back(options.label);
    auto window = app_->create_window(std::move(options));
    EXPECT_TRUE(window) << window.error();
    // Null means that no window was made, so callers assert on the result. A page that does not
    // become ready is reported as a failure too, but its window is still returned.
    if (!window) return nullptr;
    // Asks the page again about every 50 ms; pumping in between keeps the main loop, and with it
    // the loading, going.
    const bool ready = pump_until([&] {
      if (eval(*window, "return window.fixtureReady === true") == "true") return true;
      pump_for(50ms);
      return false;
    });
    EXPECT_TRUE(ready) << "the page did not load";
    return *window;
  }

  static inline std::shared_ptr<shell::Application> app_;
  static inline std::shared_ptr<RecordingOpener> opener_;
  static inline runtime::Runtime* runtime_ = nullptr;     // lives until the process ends
  static inline Dispatcher* dispatcher_ = nullptr;
  // Labels opened by the current test. It is not static: gtest makes a new fixture object for each
  // test, so the list starts empty.
  std::vector<std::string> opened_;
};

TEST_F(ShellTest, PolicyRunsHashedInlineScriptsOnly) {
  auto* window = open(config::main_window());
  ASSERT_TRUE(window);
  // The violations field proves that the script without a hash was refused by the policy. An unset
  // unhashedRan alone would look the same if the page had no such script.
  const json page = eval_json(window, R"(
    let evalBlocked = false;
    try { eval('1'); } catch (e) { evalBlocked = true; }
    return {
      hashed: window.hashedRan === true,
      unhashed: window.unhashedRan === true,
      violations: window.violations.length > 0,
      evalBlocked,
      inlineStyle: getComputedStyle(document.body).fontFamily,
      origin: location.origin,
      secure: window.isSecureContext,
    };)");
  EXPECT_EQ(page["hashed"], true);
  EXPECT_EQ(page["unhashed"], false);
  EXPECT_EQ(page["violations"], true);
  EXPECT_EQ(page["evalBlocked"], true);
  EXPECT_EQ(page["inlineStyle"], "sans-serif");
  EXPECT_EQ(page["origin"], "quorvel://localhost");
  EXPECT_EQ(page["secure"], true);
}

TEST_F(ShellTest, ClientRoutesAndMissingFilesLoadTheIndexPage) {
  auto options = config::main_window();
  // Starts at a route for which the app has no file, as after a reload on an inner page. The path
  // must survive in location.pathname, since the client's router reads it.
  options.url = "quorvel://localhost/settings";
  auto* window = open(options);
  ASSERT_TRUE(window);
  const json page = eval_json(window, R"(
    const index = await (await fetch('/index.html')).text();
    const settings = await fetch('/settings?s=mic');
    const missing = await fetch('/nope.js');
    const script = await fetch('/app.js');
    return {
      path: location.pathname,
      hashed: window.hashedRan === true,
      settingsIsIndex: (await settings.text()) === index,
      settingsPolicy: (settings.headers.get('content-security-policy') || '').includes("'sha256-"),
      missingType: missing.headers.get('content-type'),
      missingIsIndex: (await missing.text()) === index,
      scriptType: script.headers.get('content-type'),
      scriptPolicy: script.headers.get('content-security-policy'),
    };)");
  EXPECT_EQ(page["path"], "/settings");
  EXPECT_EQ(page["hashed"], true);
  EXPECT_EQ(page["settingsIsIndex"], true);
  EXPECT_EQ(page["settingsPolicy"], true);
  // The name ends in .js, yet the type is HTML: the type follows the content that is sent, here
  // the index page, and not the requested name.
  EXPECT_EQ(page["missingType"], "text/html; charset=utf-8");
  EXPECT_EQ(page["missingIsIndex"], true);
  EXPECT_EQ(page["scriptType"], "text/javascript; charset=utf-8");
  // headers.get gives null for an absent header: the policy goes out with the HTML page and not
  // with the script.
  EXPECT_EQ(page["scriptPolicy"], nullptr);
}

TEST_F(ShellTest, AnswersFailuresAndBytesReachThePage) {
  auto* window = open(config::main_window());
  ASSERT_TRUE(window);
  // The failures are thrown away or kept exactly as they arrive, without String(e), because the
  // page must get a plain string and not an Error object.
  const json page = eval_json(window, R"(
    const q = window.__QUORVEL__;
    const bytes = await q.invoke('read_file_bytes', { file_path: 'clips/a.wav' });
    let failure, unknown;
    try { await q.invoke('recording_stop'); } catch (e) { failure = e; }
    try { await q.invoke('Recording_Stop'); } catch (e) { unknown = e; }
    const status = await q.invoke('recording_status');
    return {
      isBuffer: bytes instanceof ArrayBuffer,
      bytes: Array.from(new Uint8Array(bytes)),
      failure, failureType: typeof failure, unknown,
      status: JSON.stringify(status),
      nothing: await q.invoke('credential_get'),
    };)");
  EXPECT_EQ(page["isBuffer"], true);
  EXPECT_EQ(page["bytes"], json::parse("[0,1,2,255]"));
  EXPECT_EQ(page["failure"], "진행 중인 녹음이 없습니다.");
  EXPECT_EQ(page["failureType"], "string");
  // Command names are matched with their case, so this spelling does not reach the recording_stop
  // stub.
  EXPECT_EQ(page["unknown"], "Command Recording_Stop not found");
  // Compared as text because comparing parsed objects would not notice a changed key order.
  EXPECT_EQ(page["status"],
            R"({"client_id":"c","encounter_id":"e","state":"paused","elapsed_sec":1.5})");
  EXPECT_EQ(page["nothing"], nullptr);
}

TEST_F(ShellTest, ArgumentErrorsArriveWithTheirExactTexts) {
  auto* window = open(config::main_window());
  ASSERT_TRUE(window);
  // Each attempt covers one shape of arguments. In 'duplicate' both spellings name the same field,
  // which is refused even though the values are equal. Arrays fill the fields by position:
  // recording_start takes four, so three are too few, and uploads_retry takes two, so three are
  // too many. 'readsNothing' sends bytes to a command without arguments, and these are ignored:
  // the stub's own error comes back.
  const json page = eval_json(window, R"(
    const q = window.__QUORVEL__;
    const out = {};
    async function attempt(name, command, args) {
      try { out[name] = ['ok', await q.invoke(command, args)]; }
      catch (e) { out[name] = ['error', e]; }
    }
    await attempt('raw', 'credential_set', new Uint8Array([123, 125]));
    await attempt('missing', 'credential_set', { username: 'u' });
    await attempt('duplicate', 'uploads_retry',
                  { server_url: 'https://a', serverUrl: 'https://a', token: 't' });
    await attempt('array', 'recording_start', ['e', null, 'https://a', 't']);
    await attempt('short', 'recording_start', ['e', null, 'https://a']);
    await attempt('long', 'uploads_retry', ['https://a', 't', 'x']);
    await attempt('alias', 'audio_start_monitor', { deviceId: 'mic-1' });
    await attempt('notBoolean', 'window_set_always_on_top', { on: 'true' });
    await attempt('bareString', 'read_file_bytes', 'abc');
    await attempt('readsNothing', 'recording_stop', new Uint8Array([1]));
    return out;)");
  // Wraps the reason in the sentence that all argument errors share, so the checks below spell out
  // only the part that differs.
  const auto error = [](std::string_view reason) {
    return json::array({"error", "명령 인자가 올바르지 않습니다. (" + std::string(reason) + ")"});
  };
  EXPECT_EQ(page["raw"], error("JSON 객체가 아닙니다"));
  EXPECT_EQ(page["missing"], error("missing field `password`"));
  EXPECT_EQ(page["duplicate"], error("duplicate field `server_url`"));
  EXPECT_EQ(page["array"], json::parse(R"(["ok",{"encounter_id":"e","device_id":null,
                                             "server_url":"https://a","token":"t"}])"));
  EXPECT_EQ(page["short"],
            error("invalid length 3, expected struct RecordingStartArgs with 4 elements"));
  EXPECT_EQ(page["long"], error("invalid length 3, expected fewer elements in array"));
  EXPECT_EQ(page["alias"], json::parse(R"(["ok",{"device_id":"mic-1"}])"));
  EXPECT_EQ(page["notBoolean"], error(R"(invalid type: string "true", expected a boolean)"));
  EXPECT_EQ(page["bareString"], error(R"(invalid type: string "abc", expected struct FileArgs)"));
  EXPECT_EQ(page["readsNothing"], json::parse(R"(["error","진행 중인 녹음이 없습니다."])"));
}

TEST_F(ShellTest, OverlayWindowsCallOnlyTheirTwoCommands) {
  shell::WindowOptions options;
  options.label = "capture-overlay-1-0";
  options.title = "overlay";
  options.url = "capture://localhost/";
  options.width = 320;
  options.height = 200;
  options.decorated = false;
  auto* window = open(options);
  ASSERT_TRUE(window);
  // Takes the names from kCommandNames, so a command added there is checked here without a change
  // to this test. The three further names cover the bridge's event, opener and process calls.
  json names = json::array();
  for (auto name : kCommandNames) names.push_back(name);
  for (auto name : {"event.listen", "opener.open_url", "process.restart"}) names.push_back(name);
  const int before = commands_run;
  // The list is pasted into the script as JSON, which is also a valid JavaScript array.
  const json page = eval_json(window, "const names = " + names.dump() + R"(;
    const q = window.__QUORVEL__;
    const out = {};
    for (const name of names) {
      try { out[name] = ['ok', await q.invoke(name, {})]; }
      catch (e) { out[name] = ['error', e]; }
    }
    return { out, label: await (await fetch('/label')).text(), origin: location.origin };)");
  EXPECT_EQ(page["label"], "capture-overlay-1-0");
  EXPECT_EQ(page["origin"], "capture://localhost");
  for (const auto& name : names) {
    const std::string command = name.get<std::string>();
    if (command == "capture_overlay_ready" || command == "capture_overlay_finish") {
      // Reaches the dispatcher, whose stand-in answers until screen capture registers it.
      EXPECT_EQ(page["out"][command],
                json::array({"error", "Command " + command + " is not available yet"}));
    } else {
      EXPECT_EQ(page["out"][command],
                json::array({"error", "Command " + command + " not allowed by ACL"}));
    }
  }
  // The error texts alone would not show that a refused command had no effect; the unchanged count
  // shows that none of the stubs ran.
  EXPECT_EQ(commands_run, before);
}

TEST_F(ShellTest, ForeignPagesCanCallNothing) {
  AssetServerProcess server;
  ASSERT_FALSE(server.url().empty());
  auto options = config::main_window();
  options.url = server.url();
  options.lock_navigation = false;  // put the foreign page into the main window
  auto* window = open(options);
  ASSERT_TRUE(window);
  const int before = commands_run;
  // The three calls need no arguments, so an error cannot come from the empty object passed to
  // them. String(e) makes any kind of rejection printable.
  const json page = eval_json(window, R"(
    const q = window.__QUORVEL__;
    const out = {};
    for (const name of ['credential_get', 'recording_status', 'event.listen']) {
      try { out[name] = ['ok', await q.invoke(name, {})]; }
      catch (e) { out[name] = ['error', String(e)]; }
    }
    return { out, origin: location.origin };)");
  EXPECT_EQ(page["origin"], server.url().substr(0, server.url().size() - 1));
  for (const auto& [name, outcome] : page["out"].items()) {
    EXPECT_EQ(outcome[0], "error") << name << ": " << outcome.dump();
  }
  EXPECT_EQ(commands_run, before);
}

// A simple request (no-cors, text/plain) needs no preflight, so it reaches the bridge itself; only
// the shell's own origin check stands between a foreign page and a command without arguments.
TEST_F(ShellTest, ForeignSimpleRequestsRunNothing) {
  AssetServerProcess server;
  ASSERT_FALSE(server.url().empty());
  auto options = config::main_window();
  options.url = server.url();
  options.lock_navigation = false;
  auto* window = open(options);
  ASSERT_TRUE(window);
  const int before = commands_run;
  // A no-cors answer is opaque to the page, so r.type says nothing about whether the command ran.
  // The counter decides, and each of the three stubs raises it.
  const json page = eval_json(window, R"(
    const out = {};
    for (const name of ['recording_stop', 'recording_status', 'credential_get']) {
      try {
        const r = await fetch('ipc://localhost/' + name, {
          method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{}' });
        out[name] = r.type;
      } catch (e) { out[name] = 'failed: ' + e; }
    }
    return out;)");
  // Gives a command that was let through time to run, since the fetch may settle before its task
  // does.
  pump_for(500ms);
  EXPECT_EQ(commands_run, before) << page.dump();
}

TEST_F(ShellTest, NavigationAwayFromTheAppIsRefused) {
  auto* window = open(config::main_window());
  ASSERT_TRUE(window);
  // The clicks run directly in the call that eval() makes, where they still count as the user's.
  // The change of location is put off with a timer so that eval() can return its answer first.
  eval(window, R"(
    for (const [href, target] of [['https://example.test/a', ''], ['file:///etc/passwd', ''],
                                  ['mailto:desk@example.test', ''],
                                  ['https://example.test/b', '_blank'],
                                  ['javascript:void 0', '_blank']]) {
      const a = document.createElement('a');
      a.href = href;
      a.target = target;
      document.body.append(a);
      a.click();
    }
    setTimeout(() => { location.href = 'http://127.0.0.1:9/'; }, 0);
    return true;)");
  // A refused navigation gives no signal to wait for, hence the fixed time.
  pump_for(1500ms);
  EXPECT_EQ(eval_json(window, "return location.href"), "quorvel://localhost/");
  // The flag lives in the loaded document, so it shows that the page was neither reloaded nor
  // replaced by an error page.
  EXPECT_EQ(eval_json(window, "return window.fixtureReady === true"), true);
  // Web and mail links are passed on once each, in click order, with or without a _blank target;
  // the file: and javascript: links are dropped. The whole list is compared, so earlier tests must
  // have left it empty.
  EXPECT_EQ(opener_->opened, (std::vector<std::string>{"https://example.test/a",
                                                      "mailto:desk@example.test",
                                                      "https://example.test/b"}));
}

// Only a click the user made opens another program: the same link clicked by the page's own
// timer is refused without a word. The real click comes through the X server (XTEST).
TEST_F(ShellTest, OnlyTheUsersClickOpensAnOutsideLink) {
  auto* window = open(config::main_window());
  ASSERT_TRUE(window);
  // The opener is shared by the suite and may still hold the links of an earlier test.
  opener_->opened.clear();
  // All four links lie on the same 300x200 area at the top left, so one click position is enough
  // and the stacking order decides which link it hits.
  ASSERT_EQ(eval(window, R"(
    for (const [id, href, target] of [['scripted', 'https://example.test/scripted', ''],
                                      ['scripted-blank', 'https://example.test/blank', '_blank'],
                                      ['dispatched', 'https://example.test/dispatched', ''],
                                      ['user', 'https://example.test/user', '']]) {
      const a = document.createElement('a');
      a.id = id;
      a.href = href;
      a.target = target;
      a.textContent = id;
      a.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;display:block';
      document.body.append(a);
    }
    // Well past the time for which a timer still counts as part of the call that set it.
    setTimeout(() => {
      document.getElementById('scripted').click();
      document.getElementById('scripted-blank').click();
      document.getElementById('dispatched').dispatchEvent(
          new MouseEvent('click', { bubbles: true, cancelable: true, view: window }));
      window.scriptedDone = true;
    }, 2500);
    return true;)"),
            "true");
  // Without this wait the check for an empty list could pass simply because the timer had not
  // fired yet.
  ASSERT_TRUE(pump_until([&] {
    if (eval(window, "return window.scriptedDone === true") == "true") return true;
    pump_for(50ms);
    return false;
  }));
  pump_for(1000ms);
  // The message after << is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(opener_->opened.empty()) << opener_->opened.front();

  // The link on top is the last one added.
  const std::string id = command_output("xdotool search --onlyvisible --name '^Quorvel$'");
  ASSERT_FALSE(id.empty());
  // xdotool prints one window id per line; the first is used. Without a newline find gives npos
  // and substr keeps the whole text.
  const std::string wid = id.substr(0, id.find('\n'));
  // The position is relative to the window: 150,100 is the middle of the 300x200 link.
  command_output("xdotool mousemove --window " + wid + " 150 100 click 1");
  EXPECT_TRUE(pump_until([&] { return !opener_->opened.empty(); }, 10s));
  EXPECT_EQ(opener_->opened, std::vector<std::string>{"https://example.test/user"});
  EXPECT_EQ(eval_json(window, "return location.href"), "quorvel://localhost/");
}

TEST_F(ShellTest, EventsFromThreeThreadsArriveInOrder) {
  auto* window = open(config::main_window());
  ASSERT_TRUE(window);
  // Each listen is awaited, so all three listeners are registered before eval() returns and the
  // first event is sent.
  ASSERT_EQ(eval(window, R"(
    const q = window.__QUORVEL__;
    const record = (e) => window.received.push([e.event, typeof e.payload, JSON.stringify(e.payload)]);
    for (const name of ['audio://level', 'recording://state', 'live://message']) {
      await q.listen(name, record);
    }
    return true;)"),
            "true");
  // Each thread is joined before the next one starts, which fixes the order of sending; the order
  // of arrival can then be checked exactly.
  AppEventSink sink(app_);
  // The main loop is not running while the threads emit: emit must not wait for it.
  std::thread([&] { sink.emit(events::Level{0.1f, NAN}); }).join();
  std::thread([&] { sink.emit(events::LiveConnection{true}); }).join();  // nobody listens
  std::thread([&] { sink.emit(events::RecordingState{RecordingPhase::paused, 12.0}); }).join();
  std::thread([&] { sink.emit(events::LiveMessage{R"({"type":"ready","text":"안녕"})"}); }).join();
  // Four events are sent but three recorded, because the page does not listen for the connection
  // event.
  ASSERT_TRUE(pump_until([&] { return eval(window, "return window.received.length") == "3"; }, 10s));
  // The level is a float: 0.1f widened to double prints as 0.10000000149011612. JSON has no NaN,
  // so the peak becomes null. The live message was sent as JSON text but arrives as an object, not
  // as a string.
  EXPECT_EQ(eval_json(window, "return window.received"), json::parse(R"([
    ["audio://level", "object", "{\"peak\":null,\"rms\":0.10000000149011612}"],
    ["recording://state", "object", "{\"elapsed_sec\":12,\"state\":\"paused\"}"],
    ["live://message", "object", "{\"type\":\"ready\",\"text\":\"안녕\"}"]])"));
}


TEST_F(ShellTest, MainWindowOpensAsConfigured) {
  auto* window = open(config::main_window());
  ASSERT_TRUE(window);
  std::string state, info;
  // The window manager sets the state some time after the window is shown, so both tools are asked
  // again until it appears. The result of the wait is not checked: the expectations below fail
  // with the last output in their message.
  pump_until([&] {
    state = command_output("xprop -name Quorvel _NET_WM_STATE WM_NORMAL_HINTS");
    info = command_output("xwininfo -name Quorvel");
    if (state.find("_NET_WM_STATE_ABOVE") != std::string::npos) return true;
    pump_for(100ms);
    return false;
  }, 10s);
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("minimum size: 400 by 560"), std::string::npos) << state;
  EXPECT_NE(info.find("Width: 520"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 760"), std::string::npos) << info;
}

TEST_F(ShellTest, OverlayWindowsAreBuiltHiddenPlacedAndReportTheirEnd) {
  shell::WindowOptions options;
  options.label = "capture-overlay-2-0";
  options.title = "overlay-2-0";
  options.url = "capture://localhost/";
  options.visible = false;
  options.decorated = false;
  options.skip_taskbar = true;
  options.focus_on_show = false;
  // Made without open(), so the label is not noted for TearDown() and the test closes the window
  // itself.
  auto window = app_->create_window(options);
  ASSERT_TRUE(window);
  // The callback holds a reference to this local variable, so the window has to be closed before
  // the test returns.
  bool destroyed = false;
  (*window)->set_on_destroyed([&] { destroyed = true; });
  pump_for(300ms);
  // xwininfo reports IsViewable only for a mapped window, so its absence means nothing is on the
  // screen yet.
  EXPECT_EQ(command_output("xwininfo -name overlay-2-0").find("IsViewable"), std::string::npos);

  (*window)->set_position_physical(100, 50);
  (*window)->set_size_physical(300, 200);
  (*window)->show();
  (*window)->set_position_physical(100, 50);
  (*window)->set_always_on_top(true);
  std::string info, state;
  // Waits for the two things that settle last, the position and the state above other windows; the
  // remaining checks read the same final output.
  pump_until([&] {
    info = command_output("xwininfo -name overlay-2-0");
    state = command_output("xprop -name overlay-2-0 _NET_WM_STATE");
    if (info.find("Absolute upper-left X:  100") != std::string::npos &&
        state.find("_NET_WM_STATE_ABOVE") != std::string::npos) {
      return true;
    }
    pump_for(100ms);
    return false;
  }, 10s);
  EXPECT_NE(info.find("Absolute upper-left X:  100"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  50"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 300"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 200"), std::string::npos) << info;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_TRUE(app_->cursor_position_physical().has_value());

  (*window)->close();
  // There is no pumping between close() and this check: the callback must have run by the time
  // close() returns, and the label must be free by then too.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(app_->window("capture-overlay-2-0"), nullptr);
}

// Run without DISPLAY (see CMakeLists.txt): GTK's own exit must not replace the reason.
TEST(ShellStart, WithoutADisplayFailsWithTheReason) {
  shell::ApplicationOptions options;
  options.webview_data_dir = fs::path(g_get_tmp_dir()) / "quorvel-no-display";
  auto app = shell::Application::create(std::move(options));
  ASSERT_FALSE(app);
  // The expected text comes from the shell's own function, called with nothing set, so the wording
  // is kept in one place.
  EXPECT_EQ(app.error(), shell::no_x11_display_reason(nullptr, nullptr, nullptr));
}

// The renderer's name is asked for while WebKit starts; asked for at the same time as WebKit
// brings up its own EGL display, it came back empty about one start in ten on a loaded machine.
// Each start is a process of its own (the name is asked for once a process).
TEST(ShellStart, NamesTheGlRendererAtEveryStart) {
  // At one failure in ten starts, 30 starts would all succeed with a chance of 0.9^30, about 4 %,
  // so a return of the problem is very likely to show.
  constexpr int kStarts = 30;
  const char* scratch = g_getenv("QUORVEL_XVFB_DIR");
  int unnamed = 0;
  for (int i = 0; i < kStarts; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The parent creates no application in this test; each child brings up GTK and WebKit for
    // itself and hands the name back through the pipe.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning would run the rest of the tests a second time,
    // and a normal exit would run the exit handlers copied from the parent.
    if (child == 0) {
      ::close(out[0]);
      // As the program runs: WebKit brings up its display only where it may composite.
      g_unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
      shell::ApplicationOptions options;
      options.webview_data_dir = fs::path(scratch ? scratch : g_get_tmp_dir()) / "gl-name";
      auto app = shell::Application::create(std::move(options));
      // A failed start also gives an empty name here; the exit code tells it apart from a start
      // whose renderer has no name.
      const std::string name = app ? shell::gl_renderer_name() : std::string();
      ssize_t ignored = ::write(out[1], name.data(), name.size());
      (void)ignored;
      ::_exit(app ? 0 : 1);
    }
    ::close(out[1]);
    std::string name;
    char buffer[256];
    // Reads until the child's end is closed, where read gives 0. This works only because the
    // parent has closed its own copy of the write end above. Reading comes before waitpid, so the
    // child cannot be stuck on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) name.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A start that failed or crashed ends the test at once and is not counted as an unnamed
    // renderer.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "start " << i;
    if (name.empty()) ++unnamed;
  }
  EXPECT_EQ(unnamed, 0) << "of " << kStarts << " starts";
}

TEST(AssetServerTool, ServesTheTableOverLoopbackHttp) {
  AssetServerProcess server;
  ASSERT_FALSE(server.url().empty());
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(server.url().rfind("http://127.0.0.1:", 0), 0u);
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  // Uses the one socket for each request. The 11 stands for HTTP/1.1, which keeps the connection
  // open by default. A new buffer per call is enough because a request is sent only after the
  // previous answer was read in full.
  auto get = [&](const std::string& target) {
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  };
  auto settings = get("/settings?s=1");
  EXPECT_EQ(settings.result_int(), 200);
  EXPECT_EQ(settings[http::field::content_type], "text/html; charset=utf-8");
  // Checks that the tool sends the page with hashes for its inline scripts, as the shell does.
  EXPECT_NE(settings["Content-Security-Policy"].find("script-src 'self' 'sha256-"),
            std::string::npos);
  EXPECT_NE(settings.body().find("window.hashedRan"), std::string::npos);
  auto script = get("/app.js");  // the same connection: keep-alive
  EXPECT_EQ(script[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(script.count("Content-Security-Policy"), 0u);
}

}  // namespace
}  // namespace quorvel
