#pragma once
// Always-on-top of a GTK window. On X11 this is the window manager's "above" state
// (_NET_WM_STATE_ABOVE), so it needs a window manager; the window must come from the X11 backend.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// Sets or clears the keep-above state of one window, on the main thread; it finds the window
// itself each time and fails with its own text when the window is gone.
using KeepAbove = std::function<tl::expected<void, std::string>(bool on)>;

// The AlwaysOnTop for worker threads: each change runs `keep_above` on the main thread through
// `post` and is waited for. Keeping on top where the desktop cannot fails with kNoAboveState
// and changes nothing; releasing is always passed on (such a window is never on top). Create it
// on any thread; never call set_always_on_top from the main thread.
std::unique_ptr<AlwaysOnTop> make_gtk_always_on_top(KeepAbove keep_above, PostToMain post);

}  // namespace quorvel::desktop
