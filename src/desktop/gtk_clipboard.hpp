#pragma once
// The clipboard through GTK 3 (the CLIPBOARD selection, not PRIMARY).
//
// On X11 the program itself answers paste requests, so the text lasts only while the program runs
// unless a clipboard manager takes a copy; each write hands the text to one when one is running.

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/clipboard.hpp"
#include "desktop/on_main_thread.hpp"

namespace quorvel::desktop {

// Places `text` on the clipboard of the default display, replacing what it held, and offers it to
// a running clipboard manager. Requires: GTK initialised. Main thread only.
tl::expected<void, std::string> gtk_clipboard_write_text(std::string_view text);

// A Clipboard for worker threads (the blocking pool): each write runs gtk_clipboard_write_text
// on the main thread through `post` and waits for it. Never call it from the main thread.
std::unique_ptr<Clipboard> make_gtk_clipboard(PostToMain post);

}  // namespace quorvel::desktop
