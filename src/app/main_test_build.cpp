// A test build of the program, never shipped: the released program with the update endpoints,
// the release key and the one trusted certificate authority (for every native connection) read
// from the JSON file named by QUORVEL_TEST_BUILD_CONFIG:
//   {"endpoints": ["https://127.0.0.1:PORT/app/latest.json", ...], "pubkey": "...",
//    "ca_file": "/path/ca.pem", "web_certificate": {"host": "127.0.0.1", "file": "/path/server.pem"},
//    "page_script": "return await window.__QUORVEL__.invoke('updater.check');", "webgl": false}
// It announces its version on standard error when it starts, so that a test sees which program
// runs after an update. A "page_script" is run as an async function body in the main window's
// page once the page has loaded (through the page's own bridge, as the interface would call it);
// its result is written to standard error as "page script: {json}" or "page script error: {text}".
// Right before set-up it says whether any window is shown yet.
// The web view cannot be given a root of its own: it accepts the named server certificate for
// that host instead.
// "webgl": false takes WebGL away from the pages (their 2D fallback drawing is tested with it).
// "exit_hangs": true makes the exit wait for ever before it saves, as a saving blocked on its
// disk would; it says "exit: hangs" first.
// With the argument "--automation" (which WebKitWebDriver passes, see web/tests/window) a WebDriver
// session may drive the main window; only builds with QUORVEL_ALLOW_AUTOMATION accept it.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <glib.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/process_setup.hpp"
#include "app/startup.hpp"
#include "config/app_config.hpp"
#include "net/testing/tls_config_testing.hpp"
#include "shell/application.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void say(const std::string& text) {
  std::string line = text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

constexpr const char* kNotReady = "\"__not_ready__\"";

void run_page_script(std::weak_ptr<quorvel::shell::Application> app, std::string script,
                     int attempts_left) {
  auto a = app.lock();
  if (!a) return;
  auto* window = a->window(quorvel::config::kMainWindowLabel);
  if (window == nullptr) return;
  std::string body =
      "if (document.readyState !== 'complete' || !window.__QUORVEL__) return '__not_ready__';\n" +
      script;
  window->run_script(body, [app, script, attempts_left](tl::expected<std::string, std::string> r) {
    if (r && *r == kNotReady && attempts_left > 0) {
      auto* retry = new std::function<void()>(
          [app, script, attempts_left] { run_page_script(app, script, attempts_left - 1); });
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 200,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          retry, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
      return;
    }
    say(r ? "page script: " + *r : "page script error: " + r.error());
  });
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::app::RunConfig config = quorvel::app::production_run_config();
  config.version = QUORVEL_TEST_BUILD_VERSION;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") != 0) continue;
#ifdef QUORVEL_ALLOW_AUTOMATION
    config.automation = true;
#else
    quorvel::app::fatal_stop("this build does not accept automation");
#endif
  }
  if (const char* path = std::getenv("QUORVEL_TEST_BUILD_CONFIG")) {
    auto doc = nlohmann::json::parse(read_file(path), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      quorvel::app::fatal_stop("QUORVEL_TEST_BUILD_CONFIG is not a JSON object");
    }
    if (doc.contains("endpoints")) {
      config.updater.endpoints = doc.value("endpoints", std::vector<std::string>{});
      config.updater.configured = true;
    }
    if (doc.contains("pubkey")) config.updater.pubkey = doc.value("pubkey", std::string());
    if (doc.contains("ca_file")) {
      config.tls = quorvel::net::testing::tls_config_trusting(read_file(doc.value("ca_file", "")));
    }
    if (auto web = doc.value("web_certificate", nlohmann::json::object()); !web.empty()) {
      config.web_certificates.emplace_back(web.value("host", std::string()),
                                           read_file(web.value("file", std::string())));
    }
    if (doc.contains("webgl")) config.webgl = doc.value("webgl", true);
    if (doc.value("exit_hangs", false)) {
      config.before_exit = [](quorvel::shell::Application&) {
        say("exit: hangs");
        for (;;) ::pause();
      };
    }
    if (auto script = doc.value("page_script", std::string()); !script.empty()) {
      config.after_setup = [script](quorvel::shell::Application& app) {
        run_page_script(app.weak_from_this(), script, 100);
      };
    }
  }
  // Whether a window shows before set-up has run (none should).
  config.before_setup = [](quorvel::shell::Application&) {
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(w->data))) shown = true;
    }
    g_list_free(windows);
    say(shown ? "before set-up: a window is shown" : "before set-up: no window is shown");
  };
  say("quorvel test build " + config.version);
  quorvel::app::run(std::move(config));
}
