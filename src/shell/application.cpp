// The application: GTK start, the web context, the main loop, the managed state and the event
// delivery. Windows, the schemes and the command bridge have files of their own.

#include "shell/application_impl.hpp"
#include "shell/gl_renderer.hpp"

#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "shell/automation.hpp"
#include "shell/main_thread.hpp"
#include "shell/x11_display.hpp"

namespace quorvel::shell {
namespace {

// Used when the options bring no opener. A failure ends as a warning in the log, since open has no
// result through which the caller could learn of it.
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

// Runs on the main thread, queued by emit_to_all. Without a subscribed window nothing is sent and
// on_failure is not called. Windows report separately, so two failing pages call on_failure twice.
void Application::Impl::deliver(const std::string& name, const std::string& payload,
                                const FailureHandler& on_failure) {
  // A GVariant string must be valid UTF-8 without embedded NUL bytes. Given the length, this check
  // refuses both, once for the whole event and before a window is tried.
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
          // The page answers after deliver has returned, so each call carries its own heap copy of
          // the handler. Taking it into a unique_ptr first frees it on success and on failure.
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

// The window leaves the map before it is destroyed, so a lookup of its label during the
// destruction finds nothing and a repeated call returns at once. The running flag guards
// gtk_main_quit, which needs a loop to end.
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
  // The windows go first, while the context and the rest of Impl still exist.
  impl_->windows.clear();
  if (impl_->context) g_object_unref(impl_->context);
}

tl::expected<std::shared_ptr<Application>, std::string> Application::create(
    ApplicationOptions options) {
  record_main_thread();
  // GTK 3 on Wayland can neither place windows nor keep them on top; XWayland can.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(no_x11_display_reason());
  std::error_code ec;
  std::filesystem::create_directories(options.webview_data_dir, ec);
  if (!ec) {
    std::filesystem::permissions(options.webview_data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) {
    return tl::unexpected(fmt::format(
        "웹 화면 자료 폴더를 만들 수 없습니다. ({}) 폴더: {}. 그 폴더에 쓸 수 있는지 확인한 뒤 다시 "
        "시작해 주세요.",
        ec.message(), options.webview_data_dir.string()));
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
      (impl->options.webview_cache_dir.empty() ? data_dir / "cache"
                                               : impl->options.webview_cache_dir).c_str(),
      nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Answered while the rest starts; the first window's page needs it. Not before the context:
  // while WebKit brings up its own EGL display, a second display on another thread fails to be
  // made current now and then, and the page would be told no renderer.
  if (impl->options.webgl) start_gl_renderer_query();
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  for (const auto& [host, pem] : impl->options.trusted_certificates) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (certificate == nullptr) {
      std::string reason = error ? error->message : "unreadable";
      g_clear_error(&error);
      g_object_unref(impl->context);
      return tl::unexpected(fmt::format("certificate for {}: {}", host, reason));
    }
    webkit_web_context_allow_tls_certificate_for_host(impl->context, certificate, host.c_str());
    g_object_unref(certificate);
  }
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
  register_app_scheme(*raw);
  register_ipc_scheme(*raw);

  std::shared_ptr<Application> app(new Application(std::move(impl)));
  install_bridge_commands(*raw);
  return app;
}

int Application::run(std::function<void()> on_ready) {
  assert_main_thread();
  impl_->on_ready = std::move(on_ready);
  // The source waits until gtk_main iterates, so on_ready runs inside the loop. Moving the handler
  // out first releases its captures as soon as it has returned.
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
  // Stored before the loop is told to end, so run returns this code. The member is atomic because
  // quit may run on another thread while gtk_main_quit has to run on the main one.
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
  // GDK reports logical coordinates, so they are multiplied by the scale of the monitor under the
  // pointer: (400, 300) at scale 2 becomes (800, 600).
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
  // A queued event does not keep the application alive; if it is gone when the task runs, the
  // event is dropped. An empty result therefore means only that the name was accepted, and later
  // delivery errors go to on_failure.
  std::weak_ptr<Application> self = weak_from_this();
  post_to_main([self, name = std::string(name), payload = std::move(payload),
                on_failure = std::move(on_failure)] {
    if (auto app = self.lock()) app->impl_->deliver(name, payload, on_failure);
  });
  return std::nullopt;
}

}  // namespace quorvel::shell
