#pragma once
// Inside the shell: what its files share about the application, its windows and the schemes.
// Main thread only, except where a function says otherwise. Not for use outside src/shell.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/application.hpp"
#include "shell/asset_server.hpp"

namespace quorvel::shell {

inline constexpr std::string_view kIpcScheme = "ipc";
// The GObject data key on a webview that names its window.
inline constexpr const char* kWindowKey = "quorvel-window";

using Headers = std::vector<std::pair<std::string, std::string>>;

// A window as the rest of the shell sees it: the webview and the page's event subscriptions.
class AppWindow : public Window {
 public:
  virtual WebKitWebView* view() const = 0;
  virtual std::set<std::string>& subscriptions() = 0;  // event names the page listens for
};

struct Application::Impl {
  ApplicationOptions options;
  std::unique_ptr<AssetServer> assets;
  std::shared_ptr<UriOpener> opener;
  WebKitWebContext* context = nullptr;
  std::map<std::string, SchemeHandler> schemes;
  CommandHandler command_handler;
  std::map<std::string, CommandHandler> framework_commands;
  std::map<std::string, std::unique_ptr<AppWindow>, std::less<>> windows;
  std::function<void()> on_ready;
  bool running = false;
  std::atomic<int> exit_code{0};

  void serve_app(WebKitURISchemeRequest* request);
  void serve_custom(WebKitURISchemeRequest* request, const SchemeHandler& handler);
  void serve_ipc(WebKitURISchemeRequest* request);
  void deliver(const std::string& name, const std::string& payload,
               const FailureHandler& on_failure);
  void window_destroyed(const std::string& label);
};

// window.cpp: builds a window and starts loading its page.
std::unique_ptr<AppWindow> make_app_window(Application::Impl& app, WindowOptions options);

// "scheme://host[:port]" of an absolute address, or empty.
std::string origin_of(const char* uri);

// app_scheme.cpp: scheme requests and their answers.
// Answers a scheme request; main thread.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const Headers& headers, std::string body);
// The window whose webview sent the request, or null.
AppWindow* window_of(WebKitURISchemeRequest* request);
// The request's path without its query; "/" when empty.
std::string request_path(WebKitURISchemeRequest* request);
// Registers the app scheme on the application's context.
void register_app_scheme(Application::Impl& impl);

// command_bridge.cpp: the ipc scheme and the bridge's own commands.
std::string json_string(std::string_view text);
void finish_rejection(WebKitURISchemeRequest* request, const Headers& cors,
                      std::string_view message);
void register_ipc_scheme(Application::Impl& impl);
void install_bridge_commands(Application::Impl& impl);

}  // namespace quorvel::shell
