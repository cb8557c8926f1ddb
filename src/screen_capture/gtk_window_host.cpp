#include "screen_capture/gtk_window_host.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "shell/main_thread.hpp"

namespace quorvel::screen_capture {

namespace {

bool on_xwayland() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return true;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XWAYLAND", &opcode, &event, &error);
}

}  // namespace

bool GtkWindowHost::post(std::function<void()> work) { return shell::post_to_main(std::move(work)); }

// The returned pointer does not own the window, and the local reference to the application ends
// with this call. The methods here therefore use it at once and look it up again next time.
shell::Window* GtkWindowHost::window(const std::string& label) {
  auto app = app_.lock();
  return app ? app->window(label) : nullptr;
}

bool GtkWindowHost::exists(const std::string& label) { return window(label) != nullptr; }

tl::expected<void, std::string> GtkWindowHost::build_overlay(const OverlaySpec& spec) {
  auto app = app_.lock();
  if (!app) return tl::unexpected(std::string("the application has ended"));
  shell::WindowOptions options;
  options.label = spec.label;
  options.title = spec.title;
  options.url = spec.url;
  options.resizable = false;
  // A window that is not resizable never gets smaller than its default size; the overlay's
  // size comes from place_on_monitor alone, and a monitor may be smaller than any default.
  options.width = 1;
  options.height = 1;
  options.decorated = false;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.visible = false;
  options.focus_on_show = false;
  options.reload_on_crash = false;  // a dead overlay page ends the capture
  options.black_background = true;
  // A Wayland compositor puts a managed X window where it likes (sway centres it on the focused
  // output); only an unmanaged one stays on its own monitor.
  options.unmanaged = on_xwayland();
  overlays_unmanaged_ = options.unmanaged;
  auto created = app->create_window(std::move(options));
  if (!created) return tl::unexpected(created.error());
  return {};
}

// If no window has this label, the callback is not registered and nothing reports that; build the
// overlay first.
void GtkWindowHost::on_destroyed(const std::string& label, std::function<void()> on_destroyed) {
  if (auto* w = window(label)) w->set_on_destroyed(std::move(on_destroyed));
}

void GtkWindowHost::hide(const std::string& label) {
  if (auto* w = window(label)) w->hide();
}

void GtkWindowHost::show(const std::string& label) {
  if (auto* w = window(label)) w->show();
}

void GtkWindowHost::unminimize(const std::string& label) {
  if (auto* w = window(label)) w->unminimize();
}

void GtkWindowHost::focus(const std::string& label) {
  if (auto* w = window(label)) w->focus();
}

void GtkWindowHost::set_always_on_top(const std::string& label, bool on) {
  if (auto* w = window(label)) w->set_always_on_top(on);
}

// A Wayland compositor hands the keyboard to XWayland, and XWayland a key to the window that has
// the X server's focus, which no one gives an override-redirect window: it is wherever the
// compositor left it (on sway the window under the pointer, which need not be the focused
// overlay; elsewhere possibly none). Where a window manager gives the focus, it also keeps its own
// keys (a grab would take them).
void GtkWindowHost::grab_keyboard(const std::string& label) {
  release_keyboard();
  if (!overlays_unmanaged_) return;
  if (auto* w = window(label)) {
    w->grab_keyboard();
    keyboard_holder_ = label;
  }
}

void GtkWindowHost::release_keyboard() {
  if (keyboard_holder_.empty()) return;
  // A window that has gone took its grab with it.
  if (auto* w = window(keyboard_holder_)) w->ungrab_keyboard();
  keyboard_holder_.clear();
}

void GtkWindowHost::set_position(const std::string& label, int x, int y) {
  if (auto* w = window(label)) w->set_position_physical(x, y);
}

void GtkWindowHost::set_size(const std::string& label, int width, int height) {
  if (auto* w = window(label)) w->set_size_physical(width, height);
}

void GtkWindowHost::destroy(const std::string& label) {
  if (auto* w = window(label)) w->close();
}

std::optional<std::pair<double, double>> GtkWindowHost::cursor_position() {
  // None has two causes: the application has ended, or it cannot tell the position.
  auto app = app_.lock();
  if (!app) return std::nullopt;
  auto at = app->cursor_position_physical();
  if (!at) return std::nullopt;
  return std::pair<double, double>(at->first, at->second);
}

namespace {

void run_changed(gpointer data) { (*static_cast<std::function<void()>*>(data))(); }
void on_monitor_signal(GObject*, gpointer, gpointer data) { run_changed(data); }
void on_screen_signal(GObject*, gpointer data) { run_changed(data); }
void delete_changed(gpointer data, GClosure*) {
  delete static_cast<std::function<void()>*>(data);
}

// The X server tells of a monitor set or deleted (xrandr --setmonitor, --delmonitor) only by a
// ConfigureNotify of the root window, and GDK lists no monitor without an output: it sees
// neither change.
GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(native);
  if (event->type == ConfigureNotify && event->xconfigure.window == event->xconfigure.event) {
    run_changed(data);
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void GtkWindowHost::watch_monitors(std::function<void()> changed) {
  unwatch_monitors();
  GdkDisplay* display = gdk_display_get_default();
  GdkScreen* screen = gdk_screen_get_default();
  if (!display || !screen) return;
  const auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
    auto* copy = new std::function<void()>(changed);
    const gulong id = g_signal_connect_data(instance, signal, callback, copy, delete_changed,
                                            GConnectFlags{});
    monitor_handlers_.emplace_back(instance, id);
  };
  connect(display, "monitor-added", G_CALLBACK(on_monitor_signal));
  connect(display, "monitor-removed", G_CALLBACK(on_monitor_signal));
  // A place or size that changes without a monitor coming or going.
  connect(screen, "monitors-changed", G_CALLBACK(on_screen_signal));

  GdkWindow* root = gdk_get_default_root_window();
  if (root && GDK_IS_X11_DISPLAY(display)) {
    Display* x = GDK_WINDOW_XDISPLAY(root);
    const Window xroot = GDK_WINDOW_XID(root);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x, xroot, &attributes)) {
      XSelectInput(x, xroot, attributes.your_event_mask | StructureNotifyMask);
    }
    root_changed_ = new std::function<void()>(std::move(changed));
    gdk_window_add_filter(root, on_root_event, root_changed_);
  }
}

void GtkWindowHost::unwatch_monitors() {
  for (const auto& [instance, id] : monitor_handlers_) g_signal_handler_disconnect(instance, id);
  monitor_handlers_.clear();
  if (root_changed_) {
    if (GdkWindow* root = gdk_get_default_root_window()) {
      gdk_window_remove_filter(root, on_root_event, root_changed_);
    }
    delete root_changed_;
    root_changed_ = nullptr;
  }
}

}  // namespace quorvel::screen_capture
