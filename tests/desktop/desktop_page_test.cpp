// A page of the real shell calls the six desktop commands; programs that know nothing of this one
// check the results: secret-tool (the keyring), xclip (the clipboard), xwininfo and xprop (the
// window manager's state of the window).
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/desktop_commands.hpp"
#include "desktop/testing/x11_programs.hpp"
#include "shell/application.hpp"
#include "shell/asset_table.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using desktop_test::output_of;
using desktop_test::pump_until;

// Names the window when it is created and finds it again through xwininfo, so both must use the
// same text. It comes from a literal, so data() ends in a null as a program argument needs.
constexpr std::string_view kTitle = "Quorvel desktop services";

// The state that read_file_bytes is registered with: its data_dir is the folder that the page's
// relative paths start from.
struct PageRecorder {
  fs::path data_dir;
};

// Reads the login with another program, so a mistake shared by the set and get commands cannot
// hide. Empty when the lookup finds nothing.
std::optional<std::string> keyring_login() {
  return output_of({"secret-tool", "lookup", "service", "Quorvel", "username", "login"});
}

// The application, window and page are created once and shared by the tests of a run, so the
// keyring, the clipboard and the window's state carry over from one test to the next.
class DesktopPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* scratch = g_getenv("QUORVEL_XVFB_DIR");
    const fs::path base = scratch ? scratch : g_get_tmp_dir();
    data_dir_ = base / "data";
    fs::create_directories(data_dir_ / "clips");

    shell::ApplicationOptions options;
    // A sibling of the data folder, which makes "../webview" a path outside it for the file test.
    options.webview_data_dir = base / "webview";
    options.assets = &shell::embedded_assets();
    options.policy.directives = {{"default-src", "'self'"},
                                 {"connect-src", "'self' ipc: http://ipc.localhost"}};
    std::vector<shell::CommandGrant> grants;
    for (auto name : {"read_file_bytes", "window_set_always_on_top", "clipboard_write_text",
                      "credential_get", "credential_set", "credential_delete"}) {
      grants.push_back({name, "main"});
    }
    options.permissions = shell::Permissions(std::move(grants), {{"main", "quorvel://localhost"}});
    auto app = shell::Application::create(std::move(options));
    ASSERT_TRUE(app) << app.error();
    app_ = *app;

    CommandTable table;
    register_desktop_commands(table, system_desktop_services());
    register_read_file_bytes<PageRecorder>(table);
    app_->state().manage(std::make_shared<PageRecorder>(PageRecorder{data_dir_}));
    runtime_ = new runtime::Runtime();
    // Takes over the table, so the commands are registered before this. The handler below reaches
    // the dispatcher through the static member and captures nothing.
    dispatcher_ = new Dispatcher(std::move(table), runtime_->handle(), app_->state(), app_);
    app_->set_command_handler([](shell::CommandCall& call) { return dispatcher_->invoke_handler(call); });

    shell::WindowOptions window;
    window.label = "main";
    window.title = std::string(kTitle);
    window.url = "quorvel://localhost/index.html";
    auto created = app_->create_window(std::move(window));
    ASSERT_TRUE(created) << created.error();
    window_ = *created;
    // Commands can be invoked only once the page has its __QUORVEL__ object. Until then eval gives
    // some text other than "true" and the wait goes on.
    ASSERT_TRUE(pump_until([] { return eval("return typeof window.__QUORVEL__ === 'object'") == "true"; }, 20s))
        << "the page did not load";
  }

  // Runs an async function body in the page; its result as JSON text.
  static std::string eval(const std::string& body) {
    // Two layers: the optional is empty until the page answers, and the expected inside it tells a
    // result from a script error.
    std::optional<tl::expected<std::string, std::string>> result;
    window_->run_script(body, [&](auto r) { result = std::move(r); });
    // The callback arrives while pump_until runs. A timeout is returned as a quoted JSON string,
    // so that invoke can parse it like an answer and a failed check shows it.
    if (!pump_until([&] { return result.has_value(); }, 20s)) return "\"timeout\"";
    if (!*result) return json("script error: " + result->error()).dump();
    return **result;
  }
  // The command's answer as {"ok": value} or {"error": text}.
  static json invoke(const std::string& command, const json& args) {
    // The arguments' JSON text is also a JavaScript expression, so it goes into the script as it
    // is. A rejection is caught in the page and becomes data, which lets tests compare its exact
    // text.
    const std::string text = eval("try { return {ok: await window.__QUORVEL__.invoke('" + command + "', " +
                                  args.dump() + ")}; } catch (e) { return {error: e}; }");
    // Without exceptions, unreadable text becomes a discarded value, which equals none of the
    // expected answers.
    return json::parse(text, nullptr, false);
  }

  static inline std::shared_ptr<shell::Application> app_;
  static inline shell::Window* window_ = nullptr;
  static inline runtime::Runtime* runtime_ = nullptr;  // lives until the process ends
  static inline Dispatcher* dispatcher_ = nullptr;
  static inline fs::path data_dir_;
};

// The object {"ok": null}, not a bare null: the command succeeded and had nothing to return.
const json kNull = {{"ok", nullptr}};

// The X window id of the page's window, as another program finds it; empty when none is found.
std::string page_window_id() {
  const auto info = output_of({"xwininfo", "-name", kTitle.data()});
  const auto at = info ? info->find("Window id: ") : std::string::npos;
  if (at == std::string::npos) return {};
  // "Window id: " is 11 characters long and the id ends at the next space, so from `Window id:
  // 0x200003 "..."` this takes 0x200003.
  return info->substr(at + 11, info->find(' ', at + 11) - at - 11);
}

// Also false when xprop fails, so callers first make sure that they have a window id.
bool kept_above(const std::string& id) {
  const auto state = output_of({"xprop", "-id", id.c_str(), "_NET_WM_STATE"});
  return state && state->find("_NET_WM_STATE_ABOVE") != std::string::npos;
}

TEST_F(DesktopPage, SavedLoginIsWrittenReplacedAndDeleted) {
  // Having no saved login is an answer of null, not an error.
  EXPECT_EQ(invoke("credential_get", json::object()), kNull);
  EXPECT_EQ(invoke("credential_set", {{"username", "a"}, {"password", ""}}), kNull);
  EXPECT_EQ(keyring_login(), R"({"username":"a","password":""})");

  EXPECT_EQ(invoke("credential_set", {{"username", "의사 \"김\"\n"}, {"password", "비밀🔑"}}), kNull);
  // In the keyring the quotes and the newline are escaped, while Korean text and the emoji stay as
  // plain UTF-8. The new login has replaced the first one.
  EXPECT_EQ(keyring_login(), "{\"username\":\"의사 \\\"김\\\"\\n\",\"password\":\"비밀🔑\"}");
  // The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(invoke("credential_get", json::object()),
            (json{{"ok", {{"username", "의사 \"김\"\n"}, {"password", "비밀🔑"}}}}));

  EXPECT_EQ(invoke("credential_set", {{"username", "a"}}),
            (json{{"error", "명령 인자가 올바르지 않습니다. (missing field `password`)"}}));

  EXPECT_EQ(invoke("credential_delete", json::object()), kNull);
  EXPECT_EQ(keyring_login(), std::nullopt);
  // Deleting what is already gone succeeds as well.
  EXPECT_EQ(invoke("credential_delete", json::object()), kNull);
  EXPECT_EQ(invoke("credential_get", json::object()), kNull);
}

TEST_F(DesktopPage, ClipboardTextIsPastedByAnotherProgram) {
  // The empty text comes second, so it has to replace what the first round left. Line ends must
  // stay \r\n, and the unknown argument "extra" is ignored.
  for (const std::string text : {"진료 기록\r\n둘째 줄 😀", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(invoke("clipboard_write_text", {{"text", text}, {"extra", 1}}), kNull);
    EXPECT_EQ(output_of({"xclip", "-o", "-selection", "clipboard"}), text);
  }
}

TEST_F(DesktopPage, AlwaysOnTopIsSeenByTheWindowManager) {
  const std::string id = page_window_id();
  ASSERT_FALSE(id.empty());
  // The window manager changes the state in its own time, after the command has answered, so each
  // check polls for up to 5 s.
  const auto becomes = [&](bool expected) { return pump_until([&] { return kept_above(id) == expected; }, 5s); };

  EXPECT_TRUE(becomes(false));
  EXPECT_EQ(invoke("window_set_always_on_top", json::array({true})), kNull);
  EXPECT_TRUE(becomes(true));
  EXPECT_EQ(invoke("window_set_always_on_top", {{"on", false}}), kNull);
  EXPECT_TRUE(becomes(false));
  // Releasing a window that is not on top is no error.
  EXPECT_EQ(invoke("window_set_always_on_top", {{"on", false}}), kNull);
  EXPECT_TRUE(becomes(false));
  // A 1 is not taken for true: the argument has to be a boolean.
  EXPECT_EQ(invoke("window_set_always_on_top", {{"on", 1}}),
            (json{{"error", "명령 인자가 올바르지 않습니다. (invalid type: integer `1`, expected a boolean)"}}));
}

// Run on its own, with no window manager and with one whose _NET_SUPPORTED lacks the "above"
// state: nothing can keep the window on top, so the command must not answer as if it had.
TEST_F(DesktopPage, AlwaysOnTopIsRefusedWhereTheDesktopCannotKeepAbove) {
  const std::string id = page_window_id();
  ASSERT_FALSE(id.empty());

  const json refused = {{"error", "창 설정을 바꾸지 못했습니다. (이 데스크톱의 창 관리자는 창을 항상 위에 두는 "
                                  "기능을 지원하지 않습니다)"}};
  EXPECT_EQ(invoke("window_set_always_on_top", {{"on", true}}), refused);
  // Asked twice, because a refusal must not be remembered as if the window were now on top.
  EXPECT_EQ(invoke("window_set_always_on_top", {{"on", true}}), refused);
  // Releasing asks nothing of the desktop: the window is not on top.
  EXPECT_EQ(invoke("window_set_always_on_top", {{"on", false}}), kNull);
  EXPECT_FALSE(kept_above(id));
}

TEST_F(DesktopPage, FileBytesArriveAsAnArrayBuffer) {
  // The length is given because the text contains a zero byte, which would otherwise end it after
  // "RIFF". The temporary stream closes at the end of this statement, so the file is complete
  // before the page reads it.
  std::ofstream(data_dir_ / "clips" / "c.wav", std::ios::binary) << std::string("RIFF\0\xff", 6);
  const json page = json::parse(eval(R"(
    const bytes = await window.__QUORVEL__.invoke('read_file_bytes', { filePath: 'clips/c.wav' });
    let outside;
    try { await window.__QUORVEL__.invoke('read_file_bytes', { file_path: '../webview' }); }
    catch (e) { outside = e; }
    return { isBuffer: bytes instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(bytes)), outside };)"));
  EXPECT_EQ(page["isBuffer"], true);
  // The bytes 0 and 255 would not survive a detour through text, so they show that the file
  // arrives as raw bytes.
  EXPECT_EQ(page["bytes"], json::parse("[82,73,70,70,0,255]"));
  EXPECT_EQ(page["outside"], "앱 자료 폴더 밖의 파일은 읽을 수 없습니다.");
}

}  // namespace
}  // namespace quorvel
