/*
 * Drives real GTK windows on an X server and compares the tracked states with what was asked for.
 * Size and placement reach the program as events, so the tests pump the main loop until a
 * condition holds or time runs out, and only then check. A timeout is not an error in itself; the
 * expectations after it report the failure.
 */
#include "window_state/gtk_window_state.hpp"

#include <gtk/gtk.h>

#include <functional>

#include <gtest/gtest.h>

namespace quorvel::window_state {
namespace {

// Generous by default: waits end as soon as `done` holds, and a loaded machine may take
// seconds to map and place a window.
void pump_until(const std::function<bool()>& done, int max_ms = 20000) {
  gint64 end = g_get_monotonic_time() + max_ms * 1000;
  while (!done() && g_get_monotonic_time() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // Sleeping between rounds gives the X server and window manager time to answer without
    // spinning.
    g_usleep(5000);
  }
}

GtkWindow* new_window(int width, int height) {
  auto* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(w, width, height);
  return w;
}

class GtkWindowState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before GTK is initialized, since the backend is chosen when the display is opened.
    // Placing a window and reading its position back depend on X11.
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X server";
  }
};

TEST_F(GtkWindowState, FollowsTheWindowUntilItCloses) {
  GtkWindowStates states({});
  auto* w = new_window(520, 760);
  states.track(w, "main");
  gtk_widget_show(GTK_WIDGET(w));
  // The label has no entry until the first signal is recorded, and at() throws on a missing one,
  // so count() is asked first.
  pump_until([&] { return states.states().count("main") && states.states().at("main").width == 520; });
  gtk_window_resize(w, 610, 700);
  pump_until([&] { return states.states().at("main").width == 610; });
  EXPECT_EQ(states.states().at("main").width, 610);
  EXPECT_EQ(states.states().at("main").height, 700);

  // Hidden (as during a screen capture): recorded as such.
  gtk_widget_hide(GTK_WIDGET(w));
  // No pumping is needed: the hide signal runs its handlers inside the call above.
  EXPECT_FALSE(states.states().at("main").visible);
  gtk_widget_show(GTK_WIDGET(w));
  pump_until([&] { return states.states().at("main").visible; });

  gtk_widget_destroy(GTK_WIDGET(w));
  // A condition that never holds makes this a plain wait of 100 ms, in which late events could
  // still spoil the record.
  pump_until([] { return false; }, 100);
  EXPECT_EQ(states.states().at("main").width, 610);
  EXPECT_TRUE(states.states().at("main").visible) << "closing is not hiding";

  // Overlays are not followed.
  auto* overlay = new_window(100, 100);
  states.track(overlay, "capture-overlay-1-0");
  gtk_widget_show(GTK_WIDGET(overlay));
  pump_until([] { return false; }, 200);
  EXPECT_EQ(states.states().count("capture-overlay-1-0"), 0u);
  gtk_widget_destroy(GTK_WIDGET(overlay));
}

TEST_F(GtkWindowState, RestoresSizeAndPlaceButNeverHides) {
  auto monitors = current_monitors();
  ASSERT_FALSE(monitors.empty());
  // Both states are saved with visible false, so a window that shows proves that flag is not
  // applied. The second lies 50000 beyond the first monitor's left edge and is also maximized-free
  // but undecorated-free, leaving position as the point of difference.
  struct Case {
    const char* name;
    WindowGeometry saved;
    bool moved;
  } cases[] = {
      {"on the monitor", {40, 30, 600, 650, false, false, true, false}, true},
      {"off every monitor", {monitors[0].x + 50000, 30, 600, 650, false, true, true, false},
       false},
  };
  for (const auto& c : cases) {
    auto* w = new_window(520, 760);
    GtkWindowStates states({});
    states.track(w, "main");
    restore_window(w, c.saved);
    gtk_widget_show(GTK_WIDGET(w));
    pump_until([&] { return states.states().count("main") && states.states().at("main").width == 600; });
    // The window manager places the window after mapping it; the tracked state follows the
    // configure events that report where it went.
    auto placed = [&] {
      if (!gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
      const auto& g = states.states().at("main");
      // The range matches the tolerance checked below, 40 plus or minus 30. Without a move there
      // is no known target to wait for.
      return c.moved ? g.x > 10 && g.x < 70 : true;
    };
    pump_until(placed);
    // With no target, a fixed 300 ms lets the window settle; the moved case has already waited and
    // gets 0.
    pump_until([] { return false; }, c.moved ? 0 : 300);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    const auto& g = states.states().at("main");
    EXPECT_EQ(width, 600) << c.name;
    EXPECT_EQ(height, 650) << c.name;
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w))) << c.name;
    if (c.moved) {
      // The window manager may shift the window to make room for its frame, so the place is
      // compared loosely.
      EXPECT_NEAR(g.x, 40, 30) << c.name;
      EXPECT_NEAR(g.y, 30, 60) << c.name;
    } else {
      EXPECT_LT(g.x, monitors[0].x + monitors[0].width) << c.name;
    }
    gtk_widget_destroy(GTK_WIDGET(w));
  }
}

}  // namespace
}  // namespace quorvel::window_state
