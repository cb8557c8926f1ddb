// The shell's windows: one GTK top-level window with one webview each.

#include <algorithm>

#include <fmt/format.h>

#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>

#include "shell/application_impl.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gl_renderer.hpp"
#include "shell/main_thread.hpp"

namespace quorvel::shell {
namespace {

class GtkAppWindow final : public AppWindow {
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
    if (app.options.webgl) {
      // The engine shows pages a made-up renderer name; the water wave paces itself by the real one.
      const std::string renderer =
          "Object.defineProperty(window, '__QUORVEL_GL_RENDERER__', { value: " +
          nlohmann::json(gl_renderer_name()).dump() + " });";
      script = webkit_user_script_new(renderer.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "user-content-manager", content,
        "is-controlled-by-automation", gboolean(options.label == app.options.automation_window),
        nullptr));
    g_object_unref(content);
    g_object_set_data(G_OBJECT(view_), kWindowKey, static_cast<AppWindow*>(this));

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                app.options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, gboolean(app.options.webgl));
    if (app.options.webgl && is_software_renderer(gl_renderer_name())) {
      // With a software renderer, accelerated compositing puts the whole window together again
      // on the processor for every frame of any canvas, and keeps a compositor of its own in
      // the web process. Without it only the changed rectangle is painted again; WebGL still
      // draws on the same renderer and the picture is the same.
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     this);
    if (options.black_background) {
      const GdkRGBA black{0, 0, 0, 1};
      webkit_web_view_set_background_color(view_, &black);
    }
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
    gtk_window_set_resizable(w, options.resizable);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    webkit_web_view_load_uri(view_, options.url.c_str());
    if (options.unmanaged) {
      gtk_widget_realize(window_);
      gdk_window_set_override_redirect(gtk_widget_get_window(window_), TRUE);
    }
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
    // A fresh server time gets past the window manager's focus-stealing prevention.
    GdkWindow* gdk = gtk_widget_get_window(window_);
    const guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk)
                                                       : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  void set_always_on_top(bool on) override {
    assert_main_thread();
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  }
  void grab_keyboard() override {
    assert_main_thread();
    ungrab_keyboard();
    if (grab_keys()) return;
    // Not on the screen yet.
    grab_on_map_ = g_signal_connect(
        window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
          auto* self = static_cast<GtkAppWindow*>(data);
          g_signal_handler_disconnect(self->window_, self->grab_on_map_);
          self->grab_on_map_ = 0;
          self->grab_keys();
          return FALSE;
        }),
        this);
  }
  void ungrab_keyboard() override {
    assert_main_thread();
    if (grab_on_map_) {
      g_signal_handler_disconnect(window_, grab_on_map_);
      grab_on_map_ = 0;
    }
    if (!keyboard_grabbed_) return;
    keyboard_grabbed_ = false;
    if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_))) {
      gdk_seat_ungrab(seat);
    }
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
    const int w = std::max(1, width / scale), h = std::max(1, height / scale);
    // A window that is not resizable ignores resize and takes its content's request.
    if (!options_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
  }
  void close() override {
    assert_main_thread();
    gtk_widget_destroy(window_);  // deletes this through on_destroy
  }
  void set_on_new_document(std::function<void()> on_new_document) override {
    on_new_document_ = std::move(on_new_document);
  }
  void set_on_destroyed(std::function<void()> on_destroyed) override {
    on_destroyed_ = std::move(on_destroyed);
  }
  void terminate_web_process() override {
    assert_main_thread();
    webkit_web_view_terminate_web_process(view_);
  }
  void load(const std::string& url) override {
    assert_main_thread();
    webkit_web_view_load_uri(view_, url.c_str());
  }

  // Runs `body` as the body of an async JavaScript function, so a value comes back only through
  // `return`, and a returned promise is awaited. `done` is called later from the main loop with
  // compact JSON or an error message: "return {a: 1}" yields {"a":1}, and a body without `return`
  // yields null.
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

  WebKitWebView* view() const override { return view_; }
  std::set<std::string>& subscriptions() override { return subscriptions_; }

 private:
  // Not owner events: a key goes to this window even while the server's focus is on another
  // window of the program's, or on none.
  bool grab_keys() {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    keyboard_grabbed_ = gdk && seat && gtk_widget_get_mapped(window_) &&
                        gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr,
                                      nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS;
    return keyboard_grabbed_;
  }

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
    // Only what the user did opens another program: a link "clicked" by a script (a.click(), a
    // synthetic event, a timer) is a link-clicked navigation too, but not a user gesture.
    const bool by_user = webkit_navigation_action_is_user_gesture(action);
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

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer data) noexcept {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (self->options_.reload_on_crash) {
      webkit_web_view_reload(view);
      return;
    }
    // Not from inside the view's own signal: the window goes at the next idle moment.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer window) noexcept -> gboolean {
          // The idle source holds its own reference, so the widget pointer stays valid even if the
          // window is closed before this runs; g_object_unref drops it afterwards.
          gtk_widget_destroy(GTK_WIDGET(window));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(self->window_), g_object_unref);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    // Commit is the point where the new document replaces the old one. Earlier events still belong
    // to the old page, whose subscriptions must stay until then.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<GtkAppWindow*>(data);
    // A new document has no listeners of its own yet.
    self->subscriptions_.clear();
    if (self->on_new_document_) self->on_new_document_();
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) noexcept {
    // A copy is walked because webkit_context_menu_remove changes the menu's own list, which would
    // break the iteration. The copy is shallow, so only its links are freed at the end.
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

  // Runs while the widgets still exist. The key is cleared first, so a lookup through the view
  // finds null instead of a dangling pointer, and nothing may touch `self` after window_destroyed.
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
  bool keyboard_grabbed_ = false;
  gulong grab_on_map_ = 0;  // a grab waiting for the window to get on the screen
  std::function<void()> on_new_document_;
};

}  // namespace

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

std::unique_ptr<AppWindow> make_app_window(Application::Impl& app, WindowOptions options) {
  return std::make_unique<GtkAppWindow>(app, std::move(options));
}

// A label already in use is refused with an error. The label is copied before `options` is moved
// away, and the window enters the map after its constructor has run, so window(label) cannot find
// it any earlier. The returned pointer does not own the window and dies with it.
tl::expected<Window*, std::string> Application::create_window(WindowOptions options) {
  assert_main_thread();
  if (impl_->windows.count(options.label)) {
    return tl::unexpected(fmt::format("a window labelled {} exists", options.label));
  }
  const std::string label = options.label;
  auto window = make_app_window(*impl_, std::move(options));
  Window* result = window.get();
  impl_->windows.emplace(label, std::move(window));
  return result;
}

Window* Application::window(std::string_view label) {
  assert_main_thread();
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

}  // namespace quorvel::shell
