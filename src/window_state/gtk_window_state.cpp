/*
 * Keeps a live record of each followed window's geometry by listening to its GTK signals, and
 * applies a saved geometry to a new window. track hangs one heap record on the window's signals;
 * the handlers pass it to record, which writes into the owner's state map under the window's
 * label. The record ends with the window or with the owner, whichever goes first. The map entry
 * outlives both the record and the window, so it can still be saved afterwards.
 */
#include "window_state/gtk_window_state.hpp"

#include <gtk/gtk.h>

#include <algorithm>

namespace quorvel::window_state {

// Owned through the owner's tracked_ list and handed to GTK as plain callback data, so its address
// must stay fixed while handlers are connected.
struct GtkWindowStates::Tracked {
  GtkWindowStates* owner;
  GtkWindow* window;
  std::string label;
  gulong handlers[5] = {};
  // A window that closes is hidden first, in the same call: the state from before that hide is
  // the one to keep.
  bool just_hidden = false;
  WindowGeometry before_hide;
};

namespace {

using Tracked = GtkWindowStates::Tracked;

// `event`: the configure or window-state event being handled, whose values GTK has not taken
// over yet when the handlers run.
void record(Tracked* t, WindowStates& states, const GdkEvent* event = nullptr) {
  // The entry may already hold values from the saved file; whatever is not overwritten below stays
  // as it was.
  auto& g = states[t->label];
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t->window));
  // A window not yet realized has no GdkWindow: its flags read as none and its size and place are
  // left alone.
  GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (event != nullptr && event->type == GDK_WINDOW_STATE) {
    flags = event->window_state.new_window_state;
  }
  g.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  g.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  g.decorated = gtk_window_get_decorated(t->window);
  g.visible = gtk_widget_get_visible(GTK_WIDGET(t->window));
  // A maximized or full-screen window keeps its ordinary size and place for when it comes back.
  if (!g.maximized && !g.fullscreen && gdk != nullptr) {
    if (event != nullptr && event->type == GDK_CONFIGURE) {
      g.width = event->configure.width;
      g.height = event->configure.height;
    } else {
      gtk_window_get_size(t->window, &g.width, &g.height);
    }
    gtk_window_get_position(t->window, &g.x, &g.y);
  }
}

}  // namespace

std::vector<MonitorArea> current_monitors() {
  std::vector<MonitorArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return areas;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    areas.push_back({r.x, r.y, r.width, r.height});
  }
  return areas;
}

std::vector<GtkWindow*> open_toplevels() {
  std::vector<GtkWindow*> windows;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next) windows.push_back(GTK_WINDOW(l->data));
  // Frees the list cells only. The windows are borrowed, so the pointers are good only while those
  // windows live.
  g_list_free(list);
  return windows;
}

void restore_window(GtkWindow* window, const WindowGeometry& saved) {
  auto plan = plan_restore(saved, current_monitors());
  // The ordinary size and place are set before maximizing or going full-screen, so the window has
  // them to return to.
  if (plan.size) gtk_window_resize(window, plan.size->first, plan.size->second);
  if (plan.position) gtk_window_move(window, plan.position->first, plan.position->second);
  gtk_window_set_decorated(window, plan.decorated);
  if (plan.maximized) gtk_window_maximize(window);
  if (plan.fullscreen) gtk_window_fullscreen(window);
}

GtkWindowStates::~GtkWindowStates() {
  // Windows still open here would otherwise call back into freed records.
  for (auto* t : tracked_) {
    for (gulong h : t->handlers) {
      if (h != 0) g_signal_handler_disconnect(t->window, h);
    }
    delete t;
  }
}

void GtkWindowStates::track(GtkWindow* window, std::string label) {
  if (!is_saved_window(label)) return;
  auto* t = new Tracked{this, window, std::move(label)};
  tracked_.push_back(t);
  auto on_change = +[](GtkWidget*, GdkEvent* event, gpointer data) noexcept -> gboolean {
    auto* t = static_cast<Tracked*>(data);
    // A further event means the window outlived its hide, so this was no closing.
    t->just_hidden = false;
    record(t, t->owner->states_, event);
    // FALSE lets the event travel on to GTK's own handling.
    return FALSE;
  };
  auto on_visibility = +[](GtkWidget* widget, gpointer data) noexcept {
    auto* t = static_cast<Tracked*>(data);
    t->just_hidden = !gtk_widget_get_visible(widget);
    // Must be copied before record marks the entry as not visible. A visible window 610 wide that
    // closes is thus put back as visible and 610 wide by on_destroy.
    if (t->just_hidden) t->before_hide = t->owner->states_[t->label];
    record(t, t->owner->states_);
  };
  auto on_destroy = +[](GtkWidget*, gpointer data) noexcept {
    auto* t = static_cast<Tracked*>(data);
    if (t->just_hidden) t->owner->states_[t->label] = t->before_hide;
    auto& list = t->owner->tracked_;
    // Leaving the list before the delete keeps the owner's destructor from freeing the record
    // again.
    list.erase(std::remove(list.begin(), list.end(), t), list.end());
    g_signal_handlers_disconnect_by_data(t->window, t);
    delete t;
  };
  t->handlers[0] = g_signal_connect(window, "configure-event", G_CALLBACK(on_change), t);
  t->handlers[1] = g_signal_connect(window, "window-state-event", G_CALLBACK(on_change), t);
  t->handlers[2] = g_signal_connect(window, "hide", G_CALLBACK(on_visibility), t);
  t->handlers[4] = g_signal_connect(window, "show", G_CALLBACK(on_visibility), t);
  // Last: destroy frees the record, and the handlers go with the window.
  t->handlers[3] = g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), t);
  // A window that is already realized may send no event for a while, so its state is taken at
  // once.
  if (gtk_widget_get_realized(GTK_WIDGET(window))) record(t, states_);
}

}  // namespace quorvel::window_state
