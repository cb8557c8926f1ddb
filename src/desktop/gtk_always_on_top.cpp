#include "desktop/gtk_always_on_top.hpp"

#include <gdk/gdkx.h>

namespace quorvel::desktop {
namespace {

using Done = tl::expected<void, std::string>;

class GtkAlwaysOnTop final : public AlwaysOnTop {
 public:
  GtkAlwaysOnTop(KeepAbove keep_above, PostToMain post)
      : keep_above_(std::move(keep_above)), post_(std::move(post)) {}

  Done set_always_on_top(bool on) override {
    return wait_on_main<Done>(
        post_,
        [keep_above = keep_above_, on]() -> Done {
          // GTK asks the window manager and reports nothing; where it has no such state,
          // nothing would change.
          if (on && !desktop_keeps_windows_above()) {
            return tl::unexpected(std::string(kNoAboveState));
          }
          return keep_above(on);
        },
        tl::unexpected(std::string("the event loop has ended")));
  }

 private:
  KeepAbove keep_above_;
  PostToMain post_;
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

std::unique_ptr<AlwaysOnTop> make_gtk_always_on_top(KeepAbove keep_above, PostToMain post) {
  return std::make_unique<GtkAlwaysOnTop>(std::move(keep_above), std::move(post));
}

}  // namespace quorvel::desktop
