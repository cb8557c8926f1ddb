#pragma once
// Always-on-top of a GTK window. On X11 this is the window manager's "above" state
// (_NET_WM_STATE_ABOVE), so it needs a window manager; the window must come from the X11 backend.

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <tl/expected.hpp>

#include "desktop/always_on_top.hpp"
#include "desktop/on_main_thread.hpp"

namespace quorvel::desktop {

// Sets or clears the window's keep-above state; fails only for a window that no longer exists.
// Main thread only.
tl::expected<void, std::string> gtk_set_keep_above(GtkWindow* window, bool on);

// The AlwaysOnTop of `window` for worker threads: each change runs on the main thread through
// `post` and is waited for. It holds a weak reference: a window closed in the meantime makes the
// change fail. Create it on any thread; never call set_always_on_top from the main thread.
std::unique_ptr<AlwaysOnTop> make_gtk_always_on_top(GtkWindow* window, PostToMain post);

}  // namespace quorvel::desktop
