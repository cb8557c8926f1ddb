#pragma once
// Application: the desktop framework of the program, a thin layer over GTK 3 and WebKitGTK. It
// owns the windows (one webview each), serves the embedded web interface under the app scheme
// (quorvel://localhost), carries page calls over the ipc:// command bridge with an origin and
// permission check per request, sends events to the pages that listen, keeps the managed state,
// and runs the main loop.
//
// Threads: create, the window functions and run are main thread only; emit_to_all, state() and
// quit may be called from any thread. No GTK type appears in this header.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "shell/asset_table.hpp"
#include "shell/command_call.hpp"
#include "shell/content_security_policy.hpp"
#include "shell/permissions.hpp"
#include "shell/state_registry.hpp"

namespace quorvel::shell {

// The origin of the embedded web interface's pages, the same on every run.
inline constexpr std::string_view kAppScheme = "quorvel";
inline constexpr std::string_view kAppOrigin = "quorvel://localhost";

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;  // e.g. "quorvel://localhost/index.html"
  int width = 800;   // inner size, logical pixels
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool centered = false;
  bool always_on_top = false;
  bool visible = true;
  bool decorated = true;
  bool skip_taskbar = false;
  bool focus_on_show = true;  // false: neither the window nor its page takes the focus when shown
  bool resizable = true;  // false: only set_size_physical changes the size
  // What happens when the page's web process dies: reloaded, or (false) the window closes and
  // reports its end like any other close.
  bool reload_on_crash = true;
  bool black_background = false;  // nothing white shows before the first paint
  // Placed by the program alone (an override-redirect window): the window manager neither moves,
  // decorates nor stacks it. For Wayland compositors, which ignore an X window's own place.
  bool unmanaged = false;
  // Main-frame navigation away from the window's own origin is refused. Only tests that put a
  // foreign page into a window turn this off.
  bool lock_navigation = true;
};

// A request to a custom scheme registered with register_scheme.
struct SchemeRequest {
  std::string path;  // the URL's path without its query; "/" when empty
  std::string method;
  std::string webview_label;  // the label of the requesting window
};

struct SchemeResponse {
  int status = 200;
  // Sent in this order. `content_type` follows them as a Content-Type header unless they hold one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
};

// Answers every request of one scheme, on the main thread, before returning. Must not throw.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// Hands an address to the system's handler (browser, mail program, dialler).
class UriOpener {
 public:
  virtual ~UriOpener() = default;
  // Main thread. `uri` has already passed the scheme check.
  virtual void open(std::string_view uri) = 0;
};

// The schemes the opener hands on: http, https, mailto, tel (case-insensitive).
bool is_openable_uri(std::string_view uri);

struct ApplicationOptions {
  // WebKit's persistent data (local storage) lives here; created with mode 0700.
  std::filesystem::path webview_data_dir;
  // WebKit's caches, which can be thrown away; empty: inside webview_data_dir.
  std::filesystem::path webview_cache_dir;
  const AssetTable* assets = nullptr;  // must outlive the application
  ContentSecurityPolicy policy;
  Permissions permissions;
  std::shared_ptr<UriOpener> opener;  // null: the system's handler
  bool console_to_stdout = false;     // tests: page console messages on standard output
  // Test builds only: the label of the window a WebDriver session drives. Empty (the released
  // program): no session is ever accepted.
  std::string automation_window;
  // Test builds only: false takes WebGL away from the pages, so their fallback drawing is tested.
  bool webgl = true;
  // Test builds only: server certificates (PEM) the web view accepts for a host although no root
  // it knows issued them (a test server's). Empty in the released program.
  std::vector<std::pair<std::string, std::string>> trusted_certificates;  // host, PEM
};

class Window;

class Application final : public EventEmitter, public std::enable_shared_from_this<Application> {
 public:
  // Main thread, once per process. Selects the X11 backend and opens the display; fails with
  // no_x11_display_reason() when there is none. Records the calling thread as the main thread.
  static tl::expected<std::shared_ptr<Application>, std::string> create(ApplicationOptions options);

  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Main thread, before the first window loads a page of that scheme. The scheme is registered
  // as secure; its pages' origin is "{name}://localhost".
  void register_scheme(const std::string& name, SchemeHandler handler);

  // Main thread. The handler of the application's commands (the dispatcher).
  void set_command_handler(CommandHandler handler);
  // Main thread. A framework command handled outside the dispatcher (the updater, restart). The
  // bridge itself provides "event.listen", "event.unlisten" and "opener.open_url".
  void register_command(const std::string& name, CommandHandler handler);

  // Main thread. Creates a window and starts loading its page. Fails when the label is taken.
  tl::expected<Window*, std::string> create_window(WindowOptions options);
  // Main thread. The live window with this label, or null.
  Window* window(std::string_view label);

  // Main thread. Runs `on_ready` once the loop has started, then the loop until the last window
  // has closed or quit is called. Returns the exit code. Afterwards post_to_main takes no more
  // work, so nothing that the exit path waits on can be left queued.
  int run(std::function<void()> on_ready);
  // Any thread. Ends the loop with `code`.
  void quit(int code);

  // Main thread. The mouse pointer's position in physical screen pixels, or none when it cannot
  // be read.
  std::optional<std::pair<int, int>> cursor_position_physical() const;

  // Any thread.
  StateRegistry& state() { return state_; }
  const Permissions& permissions() const;

  // Any thread; see EventEmitter.
  std::optional<std::string> emit_to_all(std::string_view name, std::string payload,
                                         FailureHandler on_failure) override;

  struct Impl;

 private:
  explicit Application(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  StateRegistry state_;
};

// A top-level window with one webview. Owned by the Application; destroyed when it closes. Main
// thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void set_always_on_top(bool on) = 0;
  // Every key of the keyboard goes to this window, from now or from when it gets on the screen,
  // until ungrab_keyboard or until it is hidden or closed.
  virtual void grab_keyboard() = 0;
  virtual void ungrab_keyboard() = 0;
  // Position and size in physical pixels of the screen.
  virtual void set_position_physical(int x, int y) = 0;
  virtual void set_size_physical(int width, int height) = 0;
  // Closes and destroys the window; the pointer is invalid afterwards.
  virtual void close() = 0;
  // Runs `on_destroyed` on the main thread when the window is destroyed, however it closed.
  virtual void set_on_destroyed(std::function<void()> on_destroyed) = 0;
  // Runs `on_new_document` on the main thread each time the view commits to a new document (a
  // navigation or a reload), before that document can call any command.
  virtual void set_on_new_document(std::function<void()> on_new_document) = 0;
  // Runs an async function body in the page and hands back its result as JSON text (tests and
  // diagnostics).
  virtual void run_script(std::string body,
                          std::function<void(tl::expected<std::string, std::string>)> done) = 0;
  virtual void load(const std::string& url) = 0;
  // Ends the page's web process, as a crash would (tests and diagnostics).
  virtual void terminate_web_process() = 0;
};

}  // namespace quorvel::shell
