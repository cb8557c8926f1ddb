#include "screen_capture/source/portal_screen_source.hpp"

#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "log/log.hpp"
#include "screen_capture/source/monitor_cut.hpp"
#include "screen_capture/source/png_picture.hpp"

namespace quorvel::screen_capture {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

AppError shot_failed(std::string_view cause) {
  return AppError{ErrorCode::screen, with_cause(kShotFailed, cause)};
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct FreeError {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, FreeError>;

// The errors by which a bus says that nobody offers the portal.
bool no_service(const GError* error) {
  if (error->domain != G_DBUS_ERROR) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
  }
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// A main context of the calling thread for the call's signal and time-out.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    g_main_context_pop_thread_default(context_);
    // Whatever is still queued (the unsubscribed signal's last callbacks) goes with it.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

struct Answer {
  std::optional<std::uint32_t> response;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (answer->response || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  const gchar* uri = nullptr;
  if (g_variant_lookup(results, "uri", "&s", &uri) && uri) answer->uri = uri;
  g_variant_unref(results);
  answer->response = response;
}

gboolean on_time_out(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// The portal's request object of this connection and token.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without ':'
  for (char& ch : sender) {
    if (ch == '.') ch = '_';
  }
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

// Asks for the picture; the file name of the PNG, or the failure.
Result<std::string> ask_portal(std::chrono::milliseconds limit, const std::string& bus_address) {
  ThreadContext context;
  GError* raw = nullptr;
  gchar* address = bus_address.empty()
                       ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw)
                       : g_strdup(bus_address.c_str());
  if (!address) {
    ErrorPtr error(raw);
    log::warn(log::kScreenSource, "세션 버스를 찾지 못했습니다: {}", error->message);
    return fail(shot_failed(kNoScreenshotService));
  }
  std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  g_free(address);
  if (!bus) {
    ErrorPtr error(raw);
    log::warn(log::kScreenSource, "세션 버스에 연결하지 못했습니다: {}", error->message);
    return fail(shot_failed(kNoScreenshotService));
  }
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  static std::atomic<unsigned> next_token{0};
  const std::string token = fmt::format("quorvel{}", next_token.fetch_add(1));
  std::string path = request_path(bus.get(), token);
  // Subscribed before the call, so that an answer cannot come before anyone listens.
  Answer answer;
  guint subscription = g_dbus_connection_signal_subscribe(
      bus.get(), kPortal, kRequest, "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kPortal, kPortalPath, "org.freedesktop.portal.Screenshot", "Screenshot",
      g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(limit.count()), nullptr, &raw);
  if (!reply) {
    ErrorPtr error(raw);
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    log::warn(log::kScreenSource, "화면 찍기 포털을 부르지 못했습니다: {}", error->message);
    if (no_service(error.get())) return fail(shot_failed(kNoScreenshotService));
    if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
      return fail(shot_failed(kScreenshotRefused));
    }
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
      return fail(shot_failed(kScreenshotNoAnswer));
    }
    return fail(shot_failed(error->message));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  if (handle && path != handle) {
    // A portal older than handle_token names its own request; its answer may already be lost,
    // which the time limit below catches.
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    path = handle;
    subscription = g_dbus_connection_signal_subscribe(bus.get(), kPortal, kRequest, "Response",
                                                      path.c_str(), nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                      &answer, nullptr);
  }
  g_variant_unref(reply);

  bool timed_out = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timer, on_time_out, &timed_out, nullptr);
  g_source_attach(timer, context.get());
  while (!answer.response && !timed_out) g_main_context_iteration(context.get(), TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_dbus_connection_signal_unsubscribe(bus.get(), subscription);

  if (!answer.response) {
    g_dbus_connection_call(bus.get(), kPortal, path.c_str(), kRequest, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    return fail(shot_failed(kScreenshotNoAnswer));
  }
  if (*answer.response == 1) return fail(shot_failed(kScreenshotRefused));
  if (*answer.response != 0) {
    log::warn(log::kScreenSource, "화면 찍기 포털이 {}로 끝났습니다", *answer.response);
    return fail(shot_failed(kScreenshotRefused));
  }
  gchar* file = g_filename_from_uri(answer.uri.c_str(), nullptr, nullptr);
  if (!file) {
    return fail(shot_failed(fmt::format("the portal gave no file: \"{}\"", answer.uri)));
  }
  std::string name = file;
  g_free(file);
  return name;
}

}  // namespace

Result<std::vector<MonitorShot>> PortalScreenSource::capture_monitors() {
  auto file = ask_portal(answer_limit_, bus_address_);
  if (!file) return fail(file.error());
  auto picture = read_png_rgba(*file);
  if (!picture) return fail(shot_failed(picture.error()));
  // Read once, then gone: the picture holds whatever was on the screen. A file that is no
  // picture is not the portal's, and stays.
  std::error_code ignored;
  std::filesystem::remove(*file, ignored);

  auto monitors = layout_();
  if (!monitors) return fail(monitors.error());
  if (monitors->empty()) return fail(ErrorCode::screen, std::string(kNoMonitor));
  auto shots = cut_per_monitor(picture->rgba, picture->width, picture->height, *monitors);
  if (!shots) return fail(shot_failed(shots.error()));
  // The overlays go where the monitors are; the picture keeps its own pixels.
  for (const auto& shot : *shots) {
    if (shot.width != shot.image_width || shot.height != shot.image_height) {
      log::warn(log::kScreenSource, "모니터 {} 크기 {}x{}와 그림 크기 ({}, {})가 다릅니다", shot.name,
                shot.width, shot.height, shot.image_width, shot.image_height);
    }
  }
  return std::move(*shots);
}

}  // namespace quorvel::screen_capture
