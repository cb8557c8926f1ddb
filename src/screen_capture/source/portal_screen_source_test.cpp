/*
 * Drives PortalScreenSource over real D-Bus traffic on a bus started for the test, so neither the
 * desktop nor its user takes part. PrivateBus runs a dbus-daemon and hands out its address;
 * FakePortal connects there from its own thread, takes the portal's name and answers as told; the
 * source gets the same address. The table test compares the result, the file's fate and the logged
 * warnings for each answer. The locals' order matters: the portal goes before the bus, and the bus
 * before its directory.
 */
#include "screen_capture/source/portal_screen_source.hpp"

#include <gio/gio.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "test_support/log_lines.hpp"
#include "test_support/temp_dir.hpp"

namespace quorvel::screen_capture {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A message bus of the test's own, which activates nothing.
class PrivateBus {
 public:
  // Blocks until the daemon has printed its address. If it cannot be started, address() stays
  // empty and the tests' ASSERT on it ends them.
  explicit PrivateBus(const fs::path& dir) {
    const fs::path config = dir / "bus.conf";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the daemon reads it.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          << "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                          << "<allow own=\"*\"/></policy>"
                          << "</busconfig>";
    const std::string config_arg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1",
                          nullptr};
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                           G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      ADD_FAILURE() << "dbus-daemon: " << error->message;
      g_error_free(error);
      return;
    }
    char ch = 0;
    while (::read(out, &ch, 1) == 1 && ch != '\n') address_ += ch;
    ::close(out);
  }
  // pid_ is still 0 when the daemon did not start, and kill with 0 would signal the test's own
  // process group. Waiting for the child leaves no zombie and has the daemon gone before the temp
  // directory is removed.
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// How the stand-in for the desktop's screenshot portal answers a Screenshot call.
enum class Reply { response, call_refused, never };

// The portal's side of the call on the private bus, on a thread and main context of its own.
class FakePortal {
 public:
  FakePortal(std::string address, Reply reply, std::uint32_t response, std::string uri)
      : reply_(reply), response_(response), uri_(std::move(uri)) {
    std::promise<bool> started;
    auto ready = started.get_future();
    // The thread holds `started` by reference, a local of this constructor. Waiting for the report
    // below keeps it alive until then and has the portal on the bus before a source calls it.
    thread_ = std::thread([this, address = std::move(address), &started] {
      run(address, started);
    });
    EXPECT_TRUE(ready.get()) << "the stand-in portal did not start";
  }
  // The loop in run() blocks until its context has something to do, so the flag alone would not
  // end it: stop_ is set first, then the wakeup makes the loop look at it again.
  ~FakePortal() {
    stop_ = true;
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

 private:
  void run(const std::string& address, std::promise<bool>& started) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers an object's method calls on the context that was the thread's default when
    // the object was registered, so the push has to come before the registration.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint object = 0;
    bool owned = false;
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.portal.Screenshot'>"
          "<method name='Screenshot'><arg type='s' direction='in'/>"
          "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
          "</interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                                 node->interfaces[0], &vtable, this, nullptr,
                                                 nullptr);
      g_dbus_node_info_unref(node);
      GVariant* named = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (named) {
        owned = true;
        g_variant_unref(named);
      }
    }
    // Set before the report, so the destructor has a context to wake. The report is made without a
    // connection too, as false; otherwise the constructor would wait for ever.
    context_ = context;
    started.set_value(object != 0 && owned);
    while (!stop_) g_main_context_iteration(context, TRUE);
    if (bus) {
      if (object) g_dbus_connection_unregister_object(bus, object);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Plays the portal for one Screenshot call. A refusal is a D-Bus error in place of a handle.
  // Otherwise the caller first gets the path of a request, and the outcome follows as a Response
  // signal on that path, sent to the caller alone. With Reply::never the call is answered and only
  // the signal is missing.
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                      const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    if (self->reply_ == Reply::call_refused) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "not this program");
      return;
    }
    GVariant* options = g_variant_get_child_value(parameters, 1);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // The request's path holds the caller's unique name without its colon and with dots as
    // underscores, then its token: sender :1.42 with token abc gives a path ending in
    // request/1_42/abc.
    std::string name = sender + 1;
    for (char& ch : name) {
      if (ch == '.') ch = '_';
    }
    const std::string path = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", name,
                                         token);
    // `token` may point into `options`, so the path had to be built before this release.
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    if (self->reply_ == Reply::never) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // The uri goes along with any response code, so a refused case still names a readable picture
    // that the source must leave alone.
    if (!self->uri_.empty()) {
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(self->uri_.c_str()));
    }
    g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response",
                                  g_variant_new("(ua{sv})", self->response_, &results), nullptr);
  }

  Reply reply_;
  std::uint32_t response_;
  std::string uri_;
  std::atomic<bool> stop_{false};
  std::atomic<GMainContext*> context_{nullptr};
  std::thread thread_;
};

// Byte i holds i mod 256, so the first byte of a cut tells where it was taken. The largest picture
// here, 8x4, has 128 bytes, so no value comes twice.
void write_png(const fs::path& file, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, rgba.data(), 0, nullptr));
}

TEST(PortalScreenSource, TellsEachAnswerOfThePortalApartAndRemovesOnlyItsPicture) {
  const std::vector<MonitorPlace> monitors = {{"A", 0, 0, 2, 2}, {"B", 2, 0, 2, 2}};
  struct Case {
    const char* name;
    bool portal;  // false: nobody offers the portal on the bus
    Reply reply;
    std::uint32_t response;
    std::uint32_t picture_width;  // 0: the file named is text
    std::optional<std::string> error;  // none: one shot per monitor
    bool file_stays;
    std::vector<std::string> warnings;
  };
  const std::string refused = "화면을 찍지 못했습니다. (화면 찍기 요청이 거절되었습니다)";
  // The file goes only in the two cases that yield shots. Responses 1 and 2 give the user the same
  // error, but only 2 is logged with its code.
  const Case cases[] = {
      {"a picture at the monitors' size", true, Reply::response, 0, 4, std::nullopt, false, {}},
      {"a picture at twice their size", true, Reply::response, 0, 8, std::nullopt, false,
       {"모니터 A 크기 2x2와 그림 크기 (4, 4)가 다릅니다",
        "모니터 B 크기 2x2와 그림 크기 (4, 4)가 다릅니다"}},
      {"a file that is no picture", true, Reply::response, 0, 0,
       "화면을 찍지 못했습니다. (Not a PNG file)", true, {}},
      {"the user refused", true, Reply::response, 1, 4, refused, true, {}},
      {"the question ended otherwise", true, Reply::response, 2, 4, refused, true,
       {"화면 찍기 포털이 2로 끝났습니다"}},
      {"the call itself refused", true, Reply::call_refused, 0, 4, refused, true,
       {"화면 찍기 포털을 부르지 못했습니다: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: "
        "not this program"}},
      {"no answer", true, Reply::never, 0, 4,
       "화면을 찍지 못했습니다. (화면 찍기 서비스가 답하지 않습니다)", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    PrivateBus bus(dir.path());
    ASSERT_FALSE(bus.address().empty());
    const fs::path file = dir.path() / "shot.png";
    if (c.picture_width) {
      write_png(file, c.picture_width, c.picture_width / 2);
    } else {
      std::ofstream(file) << "not a picture\n";
    }
    std::optional<FakePortal> portal;
    portal.emplace(bus.address(), c.reply, c.response, "file://" + file.string());
    test_support::WarningLines warnings(log::kScreenSource);
    log::set_sink(&warnings);
    PortalScreenSource source([&] { return Result<std::vector<MonitorPlace>>(monitors); }, 300ms,
                              bus.address());
    auto shots = source.capture_monitors();
    // Done before the ASSERTs below, which can leave the function: the sink must not go on
    // pointing at the local `warnings`.
    log::set_sink(nullptr);
    if (c.error) {
      ASSERT_FALSE(shots);
      EXPECT_EQ(shots.error(), (AppError{ErrorCode::screen, *c.error}));
    } else {
      ASSERT_TRUE(shots) << shots.error().message;
      ASSERT_EQ(shots->size(), 2u);
      // Two square monitors side by side, so half the width is each part's side. Width 4 gives 2,
      // and B starts at byte 1*2*4 = 8; width 8 gives 4, and B starts at byte 16.
      const std::uint32_t side = c.picture_width / 2;
      for (std::size_t i = 0; i < 2; ++i) {
        const auto& shot = (*shots)[i];
        EXPECT_EQ((MonitorPlace{shot.name, shot.x, shot.y, shot.width, shot.height}),
                  monitors[i]);
        EXPECT_EQ(shot.image_width, side);
        EXPECT_EQ(shot.image_height, side);
        // The second monitor's part starts halfway along the picture's first row.
        EXPECT_EQ(shot.rgba.at(0), static_cast<std::uint8_t>(i * side * 4));
      }
    }
    EXPECT_EQ(fs::exists(file), c.file_stays);
    EXPECT_EQ(warnings.lines(), c.warnings);
  }
}

// The bus runs but nobody owns the portal's name. The expected cause is the missing service, not
// the missing answer, so the two must stay distinct.
TEST(PortalScreenSource, ABusWithoutThePortalSaysThereIsNoScreenshotService) {
  test_support::TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  PortalScreenSource source([] { return Result<std::vector<MonitorPlace>>(); }, 10s,
                            bus.address());
  auto shots = source.capture_monitors();
  ASSERT_FALSE(shots);
  EXPECT_EQ(shots.error().message,
            "화면을 찍지 못했습니다. (이 데스크톱에는 화면을 찍어 주는 서비스가 없습니다)");
}

}  // namespace
}  // namespace quorvel::screen_capture
