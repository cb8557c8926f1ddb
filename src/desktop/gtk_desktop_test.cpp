// Runs on a real X server with a window manager (tests/env/with-xvfb.sh); xclip and xprop, clients
// that know nothing of this program, check the clipboard and the window state.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "desktop/gtk_always_on_top.hpp"
#include "desktop/gtk_clipboard.hpp"
#include "desktop/window_icons.hpp"
#include "config/window_icons.hpp"
#include "desktop/testing/x11_programs.hpp"

// Last: X11's headers define macros (None, Status) that clash with the names above.
#include <gdk/gdkx.h>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using desktop_test::output_of;
using desktop_test::pump_until;

// Stands in for the application's main loop: this test's thread runs GTK.
bool post_to_gtk(std::function<void()> task) {
  // GLib's C callback gets only a pointer, so the closure moves to the heap, where it outlives
  // this call until the destroy notify deletes it.
  auto* owned = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removing the source makes the task run once. The destroy notify also covers a source
        // destroyed unrun, and a promise held by the closure, as in wait_on_main, is then broken
        // and ends its wait.
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  return true;
}

// Runs `work` on a worker thread, as the blocking pool would, while this thread runs GTK.
template <class R>
R from_worker(std::function<R()> work) {
  std::atomic<bool> finished = false;
  R result{};
  std::thread worker([&] {
    result = work();
    finished = true;
  });
  // Pumping comes before the join because the work may be waiting for a task posted to this
  // context; joining first would leave both threads waiting for each other.
  EXPECT_TRUE(pump_until([&] { return finished.load(); }, 5s));
  worker.join();
  return result;
}

// None means xclip could not run or did not exit with 0, which differs from an empty paste.
std::optional<std::string> pasted() { return output_of({"xclip", "-o", "-selection", "clipboard"}); }

class GtkDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GDK reads this variable when it opens the display, so it must be set before gtk_init_check.
    setenv("GDK_BACKEND", "x11", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
  }
};

TEST_F(GtkDesktop, ClipboardTextIsPastedBackUnchanged) {
  for (const std::string text : {"plain", "", "진료 기록\r\n둘째 줄 😀🩺 끝\t", " lead and trail \n"}) {
    SCOPED_TRACE(text);
    // ASSERT stops the loop here, since a paste after a failed write would only show the previous
    // text.
    ASSERT_TRUE(gtk_clipboard_write_text(text));
    EXPECT_EQ(pasted(), text);
  }
}

TEST_F(GtkDesktop, ClipboardWrittenFromAWorkerThreadGoesThroughTheMainThread) {
  auto clipboard = make_gtk_clipboard(post_to_gtk);
  const auto written = from_worker<Result<void>>([&] { return clipboard_write_text(*clipboard, "워커에서 😀"); });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(pasted(), "워커에서 😀");
}

TEST_F(GtkDesktop, ClipboardRefusesTextThatIsNotUtf8) {
  // Known text goes in first, so the last check can tell a refused write from one that cleared or
  // replaced the clipboard.
  ASSERT_TRUE(gtk_clipboard_write_text("before"));
  EXPECT_EQ(gtk_clipboard_write_text("\xff"), tl::unexpected(std::string(kClipboardUnknown)));
  EXPECT_EQ(pasted(), "before");
}

TEST_F(GtkDesktop, DefaultIconListHoldsEveryImageOrNothingOnAFault) {
  std::vector<std::span<const unsigned char>> pngs;
  for (const auto& icon : config::window_icons()) pngs.push_back(icon.png);
  ASSERT_TRUE(set_default_window_icons(pngs));
  auto sizes = [] {
    std::vector<int> found;
    GList* list = gtk_window_get_default_icon_list();
    for (GList* i = list; i; i = i->next) {
      auto* image = GDK_PIXBUF(i->data);
      EXPECT_EQ(gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image));
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
      found.push_back(gdk_pixbuf_get_width(image));
    }
    // The caller owns the list but not the images in it, so only the list cells are freed.
    g_list_free(list);
    return found;
  };
  const std::vector<int> all = {16, 24, 32, 48, 64, 256};
  // Vector equality also checks count and order: the default list must keep the order in which the
  // images were passed.
  EXPECT_EQ(sizes(), all);

  const unsigned char broken[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
  // The unreadable image follows the good ones, so the call fails although earlier images can be
  // decoded, and the list set before must stay.
  pngs.push_back(broken);
  EXPECT_FALSE(set_default_window_icons(pngs));
  EXPECT_EQ(sizes(), all);
}

class AlwaysOnTopWindow : public GtkDesktop {
 protected:
  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Quorvel");
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
    gtk_widget_show(window_);
    // The GDK window whose XID is read next exists only once the widget is realized, which mapping
    // implies.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window_); }, 5s));
    xid_ = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window_)));
  }
  void TearDown() override {
    // Null when the test has already destroyed the window; destroying it again would use a dead
    // pointer.
    if (window_) gtk_widget_destroy(window_);
  }

  bool above() {
    const auto state = output_of({"xprop", "-id", xid_.c_str(), "_NET_WM_STATE"});
    return state && state->find("_NET_WM_STATE_ABOVE") != std::string::npos;
  }
  // The window manager applies the change a moment later.
  bool becomes_above(bool expected) {
    // Each try runs xprop afresh, and output_of pumps the main context inside this pump.
    return pump_until([&] { return above() == expected; }, 5s);
  }
  // The program's always-on-top over this test's own window, which it may have closed.
  std::unique_ptr<AlwaysOnTop> make_on_top() {
    // The setter captures the fixture and reads window_ at each call, so it notices a window
    // closed later. The returned object must not outlive the fixture; each test keeps it in a
    // local.
    return make_gtk_always_on_top(
        [this](bool on) -> tl::expected<void, std::string> {
          if (!window_) return tl::unexpected(std::string("the window no longer exists"));
          gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE);
          return {};
        },
        post_to_gtk);
  }
  tl::expected<void, std::string> set_from_worker(AlwaysOnTop& on_top, bool on) {
    // Capturing by reference works because from_worker joins the thread before returning.
    return from_worker<tl::expected<void, std::string>>([&] { return window_set_always_on_top(on_top, on); });
  }

  GtkWidget* window_ = nullptr;
  std::string xid_;
};

TEST_F(AlwaysOnTopWindow, StateIsSeenByTheWindowManager) {
  auto on_top = make_on_top();
  ASSERT_FALSE(above());

  ASSERT_TRUE(set_from_worker(*on_top, true));
  EXPECT_TRUE(becomes_above(true));
  // Repeating the request must keep the state; an implementation that toggled would turn it off
  // here.
  ASSERT_TRUE(set_from_worker(*on_top, true));
  EXPECT_TRUE(becomes_above(true));

  ASSERT_TRUE(set_from_worker(*on_top, false));
  EXPECT_TRUE(becomes_above(false));
  ASSERT_TRUE(set_from_worker(*on_top, false));
  // The state is already off, so the check below would pass at once; the pause gives an unwanted
  // change time to appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(becomes_above(false));
}

// Run on its own under a window manager without the "above" state (src/desktop/CMakeLists.txt).
TEST_F(AlwaysOnTopWindow, RefusedWhereTheDesktopCannotKeepAbove) {
  auto on_top = make_on_top();
  EXPECT_EQ(set_from_worker(*on_top, true),
            tl::unexpected("창 설정을 바꾸지 못했습니다. (" + std::string(kNoAboveState) + ")"));
  // Turning the state off succeeds even without window manager support; only turning it on is
  // refused.
  EXPECT_TRUE(set_from_worker(*on_top, false));
  EXPECT_FALSE(above());
}

TEST_F(AlwaysOnTopWindow, ClosedWindowRefusesTheChange) {
  auto on_top = make_on_top();
  gtk_widget_destroy(window_);
  // Cleared at once, so that the setter reports its error, expected below in parentheses after the
  // general message, and TearDown skips the window.
  window_ = nullptr;
  EXPECT_EQ(set_from_worker(*on_top, true),
            tl::unexpected(std::string("창 설정을 바꾸지 못했습니다. (the window no longer exists)")));
}

}  // namespace
}  // namespace quorvel::desktop
