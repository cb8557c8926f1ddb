#pragma once
// The real shell with the real capture commands, scheme and a screenshot source (X11 unless told),
// on the private X server of tests/env/with-xvfb.sh or the XWayland of tests/env/with-wayland.sh. The test pumps the GTK main loop itself while it waits, and drives
// the overlays with xdotool like a user.

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "lib/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "screen_capture/capture_commands.hpp"
#include "screen_capture/capture_scheme.hpp"
#include "screen_capture/capture_state.hpp"
#include "screen_capture/source/xcb_screen_source.hpp"
#include "shell/application.hpp"
#include "../shell/shell_harness.hpp"

namespace quorvel::capture_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using shell_test::command_output;
using shell_test::pump_for;
using shell_test::pump_until;

// One answered scheme request: the window that asked, the path, and the status it was given. Tests
// use it to show that the main page never received a picture.
struct SchemeCall {
  std::string label;
  std::string path;
  int status;
};

class CaptureHarness {
 public:
  // Main thread, once per process. Without a source, the X11 one.
  std::optional<std::string> start(screen_capture::HostFactory host = {},
                                   screen_capture::ScreenSourcePtr source = {},
                                   screen_capture::FlowTimings timings = {}) {
    const char* scratch = g_getenv("QUORVEL_XVFB_DIR");
    if (!scratch) scratch = g_getenv("QUORVEL_WAYLAND_DIR");
    const fs::path base = scratch ? scratch : g_get_tmp_dir();
    data_dir = base / "data";
    fs::create_directories(data_dir / "captures");
    shell::ApplicationOptions options;
    options.webview_data_dir = base / "webview";
    options.assets = &shell::embedded_assets();
    options.policy = config::content_security_policy();
    options.permissions = config::permissions();
    options.console_to_stdout = true;
    auto created = shell::Application::create(std::move(options));
    if (!created) return created.error();
    app = *created;
    if (!source) source = std::make_shared<screen_capture::XcbScreenSource>();
    state = std::make_shared<screen_capture::CaptureState>(data_dir, std::move(source));
    app->state().manage(state);
    app->register_scheme(std::string(screen_capture::kCaptureScheme),
                         [this](const shell::SchemeRequest& request) {
                           auto response = screen_capture::serve_capture_protocol(request,
                                                                                  app->state());
                           std::lock_guard lock(mutex);
                           scheme_calls.push_back({request.webview_label, request.path,
                                                   response.status});
                           return response;
                         });
    runtime = new runtime::Runtime();  // lives until the process ends
    CommandTable table;
    screen_capture::register_capture_commands(table, std::move(host), timings);
    dispatcher = new Dispatcher(std::move(table), runtime->handle(), app->state(), app);
    app->set_command_handler(
        [this](shell::CommandCall& call) { return dispatcher->invoke_handler(call); });

    auto window = app->create_window(config::main_window());
    if (!window) return window.error();
    main = *window;
    const char* loaded = "return document.readyState === 'complete' && "
                         "location.protocol === 'quorvel:' && !!window.__QUORVEL__";
    if (!pump_until([&] { return eval(main, loaded) == "true"; })) {
      return std::string("the main page did not load");
    }
    // Out of the way of the second monitor, where the tests draw.
    main->set_position_physical(0, 0);
    pump_until([] { return visible("Quorvel"); }, 60s);
    return std::nullopt;
  }

  // The result is JSON text: a boolean arrives as true, a string with its quotes, which is why
  // tests compare with json(...).dump().
  static std::string eval(shell::Window* window, const std::string& body) {
    return shell_test::eval(window, body);
  }

  // Starts capture_region from the main window's page; the answer arrives in `answer` as
  // {"ok": value} or {"error": text}.
  void call_capture() {
    // Clears the previous reply, which would otherwise end the next wait_answer() at once.
    answer.reset();
    // The script catches a rejected command itself, so r holds an error only when running the
    // script fails. Both cases end up under the error key.
    main->run_script(R"(
      try { return { ok: await window.__QUORVEL__.invoke('capture_region', {}) }; }
      catch (e) { return { error: String(e) }; })",
                     [this](tl::expected<std::string, std::string> r) {
                       answer = r ? json::parse(*r) : json{{"error", r.error()}};
                     });
  }

  bool wait_answer(std::chrono::milliseconds limit = 60s) {
    return pump_until([&] { return answer.has_value(); }, limit);
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Dropping empty lines makes empty output an empty list, so the size equals the number of
      // windows found.
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  // Window ids with the overlay title; only the mapped ones with `visible_only`.
  static std::vector<std::string> overlay_windows(bool visible_only) {
    // The anchors demand the exact title. Without the visible filter, hidden overlays that still
    // exist are listed too, which the checks for a finished capture rely on.
    return lines(command_output(std::string("xdotool search ") +
                                (visible_only ? "--onlyvisible " : "") + "--name '^화면 캡처$'"));
  }
  static bool visible(const std::string& title) {
    // A window that is missing or unmapped lacks this map state, so both give false.
    return command_output("xwininfo -name '" + title + "'").find("IsViewable") !=
           std::string::npos;
  }

  // A window's place and size on the screen as "X,Y WxH".
  static std::string place_of(const std::string& id) {
    const std::string info = command_output("xwininfo -id " + id);
    auto field = [&](const std::string& name) {
      auto at = info.find(name);
      return at == std::string::npos
                 ? std::string("?")
                 : info.substr(at + name.size(), info.find('\n', at) - at - name.size());
    };
    return field("Absolute upper-left X:  ") + "," + field("Absolute upper-left Y:  ") + " " +
           field("Width: ") + "x" + field("Height: ");
  }

  bool wait_overlays_shown(std::size_t count) {
    return pump_until(
        [&] {
          if (overlay_windows(true).size() == count) return true;
          pump_for(50ms);
          return false;
        },
        60s);
  }
  // Every overlay gone and the main window back.
  bool wait_capture_gone() {
    return pump_until(
        [&] {
          if (overlay_windows(false).empty() && visible("Quorvel")) return true;
          pump_for(50ms);
          return false;
        },
        60s);
  }

  std::shared_ptr<shell::Application> app;
  runtime::Runtime* runtime = nullptr;
  Dispatcher* dispatcher = nullptr;
  std::shared_ptr<screen_capture::CaptureState> state;
  shell::Window* main = nullptr;
  fs::path data_dir;
  std::optional<json> answer;
  std::mutex mutex;
  std::vector<SchemeCall> scheme_calls;  // guarded by mutex
};

}  // namespace quorvel::capture_test
