/*
 * Carries always-on-top changes from worker threads to GTK's main thread. A change is posted, the
 * window is looked up through its weak reference there, and gtk_set_keep_above does the work while
 * the worker waits. If the posted work never runs, the caller gets the same error as for a closed
 * window.
 */
#include "desktop/gtk_always_on_top.hpp"

#include <gdk/gdkx.h>

namespace quorvel::desktop {
namespace {

constexpr std::string_view kWindowGone = "the window no longer exists";

class GtkAlwaysOnTop final : public AlwaysOnTop {
 public:
  GtkAlwaysOnTop(GtkWindow* window, PostToMain post) : post_(std::move(post)) {
    g_weak_ref_init(&window_, window);
  }
  ~GtkAlwaysOnTop() override { g_weak_ref_clear(&window_); }
  // GLib keeps track of the address of an initialised GWeakRef, so the object must stay where it
  // was built.
  GtkAlwaysOnTop(const GtkAlwaysOnTop&) = delete;
  GtkAlwaysOnTop& operator=(const GtkAlwaysOnTop&) = delete;

  tl::expected<void, std::string> set_always_on_top(bool on) override {
    return wait_on_main<tl::expected<void, std::string>>(
        post_,
        [this, on]() -> tl::expected<void, std::string> {
          // g_weak_ref_get returns a strong reference or null. The reference keeps the window
          // alive through the call and must be released afterwards; null is passed on and refused
          // there.
          auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&window_));
          auto done = gtk_set_keep_above(window, on);
          if (window) g_object_unref(window);
          return done;
        },
        tl::unexpected(std::string(kWindowGone)));
  }

 private:
  PostToMain post_;
  GWeakRef window_;  // GWeakRef is safe to clear on any thread
};

}  // namespace

bool desktop_keeps_windows_above() {
  // With no default screen or a backend other than X11 there is no hint to query, so the answer is
  // true and the request is left to GTK.
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen || !GDK_IS_X11_SCREEN(screen)) return true;  // other backends: their own rules
  return gdk_x11_screen_supports_net_wm_hint(
             screen, gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE")) != FALSE;
}

tl::expected<void, std::string> gtk_set_keep_above(GtkWindow* window, bool on) {
  if (!window || gtk_widget_in_destruction(GTK_WIDGET(window))) {
    return tl::unexpected(std::string(kWindowGone));
  }
  // GTK asks the window manager and reports nothing; where it has no such state, nothing changes.
  if (on && !desktop_keeps_windows_above()) return tl::unexpected(std::string(kNoAboveState));
  // Releasing skips the support check above and reaches this call even where the "above" state is
  // missing.
  gtk_window_set_keep_above(window, on ? TRUE : FALSE);
  return {};
}

std::unique_ptr<AlwaysOnTop> make_gtk_always_on_top(GtkWindow* window, PostToMain post) {
  return std::make_unique<GtkAlwaysOnTop>(window, std::move(post));
}

}  // namespace quorvel::desktop
