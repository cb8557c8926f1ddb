#pragma once
// Always-on-top of a GTK window. On X11 this is the window manager's "above" state
// (_NET_WM_STATE_ABOVE), so it needs a window manager; the window must come from the X11 backend.

#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <tl/expected.hpp>

#include "desktop/always_on_top.hpp"
#include "desktop/on_main_thread.hpp"

namespace quorvel::desktop {

// The reason given where the desktop cannot keep a window on top: no window manager, or one
// without the "above" state.
inline constexpr std::string_view kNoAboveState =
    "이 데스크톱의 창 관리자는 창을 항상 위에 두는 기능을 지원하지 않습니다";

// Whether the window manager of the default screen offers the "above" state (_NET_SUPPORTED
// lists _NET_WM_STATE_ABOVE). Main thread only.
bool desktop_keeps_windows_above();

// Sets or clears the window's keep-above state. Fails for a window that no longer exists, and
// with kNoAboveState for keeping on top where the desktop cannot (releasing always succeeds: such
// a window is never on top). Main thread only.
tl::expected<void, std::string> gtk_set_keep_above(GtkWindow* window, bool on);

// The AlwaysOnTop of `window` for worker threads: each change runs on the main thread through
// `post` and is waited for. It holds a weak reference: a window closed in the meantime makes the
// change fail. Create it on any thread; never call set_always_on_top from the main thread.
std::unique_ptr<AlwaysOnTop> make_gtk_always_on_top(GtkWindow* window, PostToMain post);

}  // namespace quorvel::desktop
