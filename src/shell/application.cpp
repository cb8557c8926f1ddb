#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "shell/asset_server.hpp"
#include "shell/automation.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"

namespace quorvel::shell {
namespace {

constexpr std::string_view kIpcScheme = "ipc";
constexpr const char* kWindowKey = "quorvel-window";

using Headers = std::vector<std::pair<std::string, std::string>>;

// "scheme://host[:port]" of an absolute address, or empty.
std::string origin_of(const char* uri) {
  if (!uri) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin;
  if (const char* host = g_uri_get_host(parsed); host && *host) {
    origin = fmt::format("{}://{}", g_uri_get_scheme(parsed), host);
    if (g_uri_get_port(parsed) > 0) origin += fmt::format(":{}", g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

void free_string(gpointer data) { delete static_cast<std::string*>(data); }

// Answers a scheme request; main thread.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const Headers& headers, std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), free_string, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  }
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool typed = false;
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    typed = typed || g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0;
  }
  // The page reads the type from the headers; the response's own content type does not show there.
  if (!typed && !content_type.empty()) {
    soup_message_headers_append(soup_headers, "Content-Type", content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void finish_rejection(WebKitURISchemeRequest* request, const Headers& cors,
                      std::string_view message) {
  finish_request(request, 400, "application/json", cors, json_string(message));
}

Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  for (;;) {
    GBytes* chunk = g_input_stream_read_bytes(stream, 64 * 1024, nullptr, nullptr);
    if (!chunk) break;
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
    body.insert(body.end(), data, data + size);
    g_bytes_unref(chunk);
    if (size == 0) break;
  }
  g_object_unref(stream);
  return body;
}

class SystemOpener final : public UriOpener {
 public:
  void open(std::string_view uri) override {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(nullptr, std::string(uri).c_str(), GDK_CURRENT_TIME, &error)) {
      log::warn(log::kLib, "failed to open {}: {}", uri, error ? error->message : "");
      g_clear_error(&error);
    }
  }
};

}  // namespace

bool is_openable_uri(std::string_view uri) {
  const std::string text(uri);
  const char* scheme = g_uri_peek_scheme(text.c_str());  // interned, lower-cased
  if (!scheme) return false;
  const std::string_view s(scheme);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

class GtkAppWindow;

struct Application::Impl {
  ApplicationOptions options;
  std::unique_ptr<AssetServer> assets;
  std::shared_ptr<UriOpener> opener;
  WebKitWebContext* context = nullptr;
  std::map<std::string, SchemeHandler> schemes;
  CommandHandler command_handler;
  std::map<std::string, CommandHandler> framework_commands;
  std::map<std::string, std::unique_ptr<GtkAppWindow>, std::less<>> windows;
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

// Answers one bridge call from any thread by posting to the main thread.
class BridgeResponder final : public Responder {
 public:
  BridgeResponder(WebKitURISchemeRequest* request, Headers cors, std::string command)
      : request_(std::shared_ptr<WebKitURISchemeRequest>(
            WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
            [](WebKitURISchemeRequest* r) { post_to_main([r] { g_object_unref(r); }); })),
        cors_(std::move(cors)),
        command_(std::move(command)) {}

  ~BridgeResponder() override {
    if (!answered_) reject(fmt::format("Command {} did not answer", command_));
  }

  void resolve_json(std::string json_text) override {
    answer(200, "application/json", std::move(json_text));
  }
  void resolve_bytes(Bytes bytes) override {
    answer(200, "application/octet-stream", std::string(bytes.begin(), bytes.end()));
  }
  void reject(std::string message) override {
    answer(400, "application/json", json_string(message));
  }

 private:
  void answer(int status, const char* content_type, std::string body) {
    if (answered_.exchange(true)) return;
    post_to_main([request = request_, cors = cors_, status, content_type,
                  body = std::move(body)]() mutable {
      finish_request(request.get(), status, content_type, cors, std::move(body));
    });
  }

  std::shared_ptr<WebKitURISchemeRequest> request_;  // unreferenced on the main thread
  Headers cors_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

class GtkAppWindow final : public Window {
 public:
  GtkAppWindow(Application::Impl& app, WindowOptions options) : app_(app), options_(options) {
    own_origin_ = app.options.permissions.origin_for(options.label).value_or(
        origin_of(options.url.c_str()));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "user-content-manager", content,
        "is-controlled-by-automation", gboolean(options.label == app.options.automation_window),
        nullptr));
    g_object_unref(content);
    g_object_set_data(G_OBJECT(view_), kWindowKey, this);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                app.options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, gboolean(app.options.webgl));

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, options.title.c_str());
    gtk_window_set_default_size(w, options.width, options.height);
    if (options.min_width > 0 || options.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = options.min_width;
      hints.min_height = options.min_height;
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(w, options.always_on_top);
    gtk_window_set_decorated(w, options.decorated);
    gtk_window_set_skip_taskbar_hint(w, options.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, options.skip_taskbar);
    gtk_window_set_focus_on_map(w, options.focus_on_show);
    gtk_window_set_accept_focus(w, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    webkit_web_view_load_uri(view_, options.url.c_str());
    if (options.visible) {
      gtk_widget_show_all(window_);
    } else {
      gtk_widget_show(GTK_WIDGET(view_));
      gtk_widget_realize(window_);
    }
  }

  ~GtkAppWindow() override {
    if (on_destroyed_) on_destroyed_();
  }

  const std::string& label() const override { return options_.label; }
  void show() override {
    assert_main_thread();
    gtk_widget_show_all(window_);
  }
  void hide() override {
    assert_main_thread();
    gtk_widget_hide(window_);
  }
  void unminimize() override {
    assert_main_thread();
    gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void focus() override {
    assert_main_thread();
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  void set_always_on_top(bool on) override {
    assert_main_thread();
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  }
  // GTK places windows in logical pixels; the window's scale turns physical ones into them.
  void set_position_physical(int x, int y) override {
    assert_main_thread();
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
  }
  void set_size_physical(int width, int height) override {
    assert_main_thread();
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, width / scale),
                      std::max(1, height / scale));
  }
  void close() override {
    assert_main_thread();
    gtk_widget_destroy(window_);  // deletes this through on_destroy
  }
  void set_on_destroyed(std::function<void()> on_destroyed) override {
    on_destroyed_ = std::move(on_destroyed);
  }
  void load(const std::string& url) override {
    assert_main_thread();
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void run_script(std::string body,
                  std::function<void(tl::expected<std::string, std::string>)> done) override {
    assert_main_thread();
    using Done = std::function<void(tl::expected<std::string, std::string>)>;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "script failed";
            g_clear_error(&error);
            (*done)(tl::unexpected(std::move(message)));
            return;
          }
          std::string json = "null";
          if (!jsc_value_is_undefined(value)) {
            if (char* text = jsc_value_to_json(value, 0)) {
              json = text;
              g_free(text);
            }
          }
          g_object_unref(value);
          (*done)(std::move(json));
        },
        new Done(std::move(done)));
  }

  WebKitWebView* view() const { return view_; }
  std::set<std::string>& subscriptions() { return subscriptions_; }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) noexcept {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (!self->options_.lock_navigation || origin_of(uri) == self->own_origin_)) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    const bool by_user =
        webkit_navigation_action_get_navigation_type(action) ==
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        webkit_navigation_action_is_user_gesture(action);
    if (by_user && uri && is_openable_uri(uri)) self->app_.opener->open(uri);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept {
    return nullptr;  // no pop-up windows
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer) noexcept {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason, gpointer) noexcept {
    webkit_web_view_reload(view);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    // A new document has no listeners of its own yet.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkAppWindow*>(data)->subscriptions_.clear();
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) noexcept {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it; it = it->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(it->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
          webkit_context_menu_remove(menu, item);
          break;
        default:
          break;
      }
    }
    g_list_free(items);
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) noexcept {
    auto* self = static_cast<GtkAppWindow*>(data);
    g_object_set_data(G_OBJECT(self->view_), kWindowKey, nullptr);
    self->app_.window_destroyed(self->options_.label);  // deletes self
  }

  Application::Impl& app_;
  WindowOptions options_;
  std::string own_origin_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::set<std::string> subscriptions_;  // event names the page listens for
  std::function<void()> on_destroyed_;
};

namespace {

GtkAppWindow* window_of(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  return view ? static_cast<GtkAppWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey))
              : nullptr;
}

std::string request_path(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  return path && *path ? path : "/";
}

}  // namespace

void Application::Impl::serve_app(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets->serve(path ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  Headers headers;
  if (!served->content_security_policy.empty()) {
    headers.emplace_back("Content-Security-Policy", served->content_security_policy);
  }
  finish_request(request, 200, served->content_type, headers, std::move(served->body));
}

void Application::Impl::serve_custom(WebKitURISchemeRequest* request,
                                     const SchemeHandler& handler) {
  SchemeRequest req;
  req.path = request_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (GtkAppWindow* window = window_of(request)) req.webview_label = window->label();
  SchemeResponse response = handler(req);
  finish_request(request, response.status, response.content_type, response.headers,
                 std::move(response.body));
}

void Application::Impl::serve_ipc(WebKitURISchemeRequest* request) {
  GtkAppWindow* window = window_of(request);
  const std::string path = request_path(request);
  char* unescaped = g_uri_unescape_string(path.c_str() + 1, nullptr);
  const std::string command = unescaped ? unescaped : "";
  g_free(unescaped);
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = method_text ? method_text : "GET";
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header =
      request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
  const std::string origin = origin_header ? origin_header : "";

  // Only the window's own pages may read answers; others get no CORS grant at all.
  Headers cors;
  const auto own_origin =
      window ? options.permissions.origin_for(window->label()) : std::optional<std::string>();
  if (own_origin && *own_origin == origin) {
    cors = {{"Access-Control-Allow-Origin", *own_origin}, {"Vary", "Origin"}};
  }

  if (method == "OPTIONS") {
    if (cors.empty()) {
      finish_request(request, 403, "text/plain", {}, "");
    } else {
      cors.emplace_back("Access-Control-Allow-Methods", "POST");
      cors.emplace_back("Access-Control-Allow-Headers", "Content-Type");
      finish_request(request, 204, "", cors, "");
    }
    return;
  }
  const auto refusal =
      window ? options.permissions.refusal(command, window->label(), origin)
             : std::optional<std::string>(command_not_allowed_text(command));
  if (refusal) return finish_rejection(request, cors, *refusal);
  if (method != "POST") return finish_rejection(request, cors, command_not_found_text(command));

  Bytes body = read_body(request);
  Payload payload = std::move(body);
  const char* content_type =
      request_headers ? soup_message_headers_get_content_type(request_headers, nullptr) : nullptr;
  if (content_type && std::string_view(content_type) == "application/json") {
    auto& raw = std::get<Bytes>(payload);
    auto parsed = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
    if (!parsed.is_discarded()) payload = std::move(parsed);
  }

  CommandCall call{command, std::move(payload), window->label(),
                   std::make_unique<BridgeResponder>(request, cors, command)};
  bool taken = false;
  if (auto it = framework_commands.find(command); it != framework_commands.end()) {
    taken = it->second(call);
  } else if (command_handler) {
    taken = command_handler(call);
  }
  if (!taken && call.responder) call.responder->reject(command_not_found_text(command));
}

void Application::Impl::deliver(const std::string& name, const std::string& payload,
                                const FailureHandler& on_failure) {
  if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
    if (on_failure) on_failure("the payload is not valid UTF-8");
    return;
  }
  for (auto& [label, window] : windows) {
    if (!window->subscriptions().count(name)) continue;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        window->view(), "window.__QUORVEL_DELIVER__(name, payload);", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<FailureHandler> on_failure(static_cast<FailureHandler*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value) {
            g_object_unref(value);
          } else {
            if (*on_failure) (*on_failure)(error ? error->message : "delivery failed");
            g_clear_error(&error);
          }
        },
        new FailureHandler(on_failure));
  }
}

void Application::Impl::window_destroyed(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  auto window = std::move(it->second);
  windows.erase(it);
  window.reset();
  if (windows.empty() && running) gtk_main_quit();
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Application::~Application() {
  impl_->windows.clear();
  if (impl_->context) g_object_unref(impl_->context);
}

tl::expected<std::shared_ptr<Application>, std::string> Application::create(
    ApplicationOptions options) {
  record_main_thread();
  // GTK 3 on Wayland can neither place windows nor keep them on top; XWayland can.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    if (!display) display = g_getenv("DISPLAY");
    return tl::unexpected(fmt::format("cannot open display: {}", display ? display : ""));
  }

  std::error_code ec;
  std::filesystem::create_directories(options.webview_data_dir, ec);
  if (!ec) {
    std::filesystem::permissions(options.webview_data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) {
    return tl::unexpected(fmt::format("cannot create {}: {}",
                                      options.webview_data_dir.string(), ec.message()));
  }

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  static const AssetTable kEmpty{};
  impl->assets = std::make_unique<AssetServer>(
      impl->options.assets ? *impl->options.assets : kEmpty, impl->options.policy);
  impl->opener = impl->options.opener ? impl->options.opener : std::make_shared<SystemOpener>();

  const auto data_dir = impl->options.webview_data_dir;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (data_dir / "data").c_str(), "base-cache-directory",
      (data_dir / "cache").c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(impl->context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
                     webkit_download_cancel(download);
                   }),
                   nullptr);

  Impl* raw = impl.get();
  if (!raw->options.automation_window.empty()) {
    allow_automation(raw->context, [raw]() -> WebKitWebView* {
      auto it = raw->windows.find(raw->options.automation_window);
      return it == raw->windows.end() ? nullptr : it->second->view();
    });
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(raw->context);
  for (std::string_view scheme : {kAppScheme, kIpcScheme}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(
      raw->context, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) noexcept {
        static_cast<Impl*>(data)->serve_app(request);
      },
      raw, nullptr);
  webkit_web_context_register_uri_scheme(
      raw->context, std::string(kIpcScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) noexcept {
        try {
          static_cast<Impl*>(data)->serve_ipc(request);
        } catch (const std::exception& e) {
          finish_rejection(request, {}, e.what());
        }
      },
      raw, nullptr);

  std::shared_ptr<Application> app(new Application(std::move(impl)));

  // The bridge's own commands: event subscriptions of the calling page, and the link opener.
  auto event_name_of = [](const CommandCall& call) -> std::optional<std::string> {
    const auto* json = std::get_if<nlohmann::json>(&call.payload);
    if (!json || !json->is_object() || !json->contains("event") ||
        !(*json)["event"].is_string()) {
      return std::nullopt;
    }
    return (*json)["event"].get<std::string>();
  };
  auto subscribe = [raw, event_name_of](bool on) {
    return [raw, event_name_of, on](CommandCall& call) {
      auto name = event_name_of(call);
      auto it = raw->windows.find(call.window_label);
      if (!name || !is_valid_event_name(*name) || it == raw->windows.end()) {
        call.responder->reject("invalid event name");
        return true;
      }
      if (on) {
        it->second->subscriptions().insert(*name);
      } else {
        it->second->subscriptions().erase(*name);
      }
      call.responder->resolve_json("null");
      return true;
    };
  };
  raw->framework_commands["event.listen"] = subscribe(true);
  raw->framework_commands["event.unlisten"] = subscribe(false);
  raw->framework_commands["opener.open_url"] = [raw](CommandCall& call) {
    const auto* json = std::get_if<nlohmann::json>(&call.payload);
    if (!json || !json->is_object() || !json->contains("url") || !(*json)["url"].is_string() ||
        !is_openable_uri((*json)["url"].get<std::string>())) {
      call.responder->reject("Not allowed to open this address");
      return true;
    }
    raw->opener->open((*json)["url"].get<std::string>());
    call.responder->resolve_json("null");
    return true;
  };
  return app;
}

void Application::register_scheme(const std::string& name, SchemeHandler handler) {
  assert_main_thread();
  auto [it, inserted] = impl_->schemes.insert_or_assign(name, std::move(handler));
  if (!inserted) return;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  webkit_web_context_register_uri_scheme(
      impl_->context, name.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) noexcept {
        auto* entry = static_cast<std::pair<Impl*, std::string>*>(data);
        auto it = entry->first->schemes.find(entry->second);
        try {
          entry->first->serve_custom(request, it->second);
        } catch (const std::exception& e) {
          finish_request(request, 500, "text/plain", {}, e.what());
        }
      },
      new std::pair<Impl*, std::string>(impl_.get(), name),
      [](gpointer data) { delete static_cast<std::pair<Impl*, std::string>*>(data); });
}

void Application::set_command_handler(CommandHandler handler) {
  assert_main_thread();
  impl_->command_handler = std::move(handler);
}

void Application::register_command(const std::string& name, CommandHandler handler) {
  assert_main_thread();
  impl_->framework_commands[name] = std::move(handler);
}

tl::expected<Window*, std::string> Application::create_window(WindowOptions options) {
  assert_main_thread();
  if (impl_->windows.count(options.label)) {
    return tl::unexpected(fmt::format("a window labelled {} exists", options.label));
  }
  const std::string label = options.label;
  auto window = std::make_unique<GtkAppWindow>(*impl_, std::move(options));
  Window* result = window.get();
  impl_->windows.emplace(label, std::move(window));
  return result;
}

Window* Application::window(std::string_view label) {
  assert_main_thread();
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

int Application::run(std::function<void()> on_ready) {
  assert_main_thread();
  impl_->on_ready = std::move(on_ready);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) noexcept -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (auto ready = std::move(impl->on_ready)) ready();
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  close_main_queue();
  return impl_->exit_code;
}

void Application::quit(int code) {
  impl_->exit_code = code;
  post_to_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

std::optional<std::pair<int, int>> Application::cursor_position_physical() const {
  assert_main_thread();
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  int scale = 1;
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) {
    scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  }
  return std::pair(x * scale, y * scale);
}

const Permissions& Application::permissions() const { return impl_->options.permissions; }

std::optional<std::string> Application::emit_to_all(std::string_view name, std::string payload,
                                                    FailureHandler on_failure) {
  if (!is_valid_event_name(name)) return fmt::format("invalid event name: {}", name);
  std::weak_ptr<Application> self = weak_from_this();
  post_to_main([self, name = std::string(name), payload = std::move(payload),
                on_failure = std::move(on_failure)] {
    if (auto app = self.lock()) app->impl_->deliver(name, payload, on_failure);
  });
  return std::nullopt;
}

}  // namespace quorvel::shell
