#pragma once
// The capture scheme (capture://localhost): the overlay page at "/" and "/index.html" with its
// own policy header, and at "/shot" the raw R, G, B, A pixels of the picture that belongs to the
// requesting overlay, chosen by the window's label. Every answer carries "Cache-Control:
// no-store"; anything else, and "/shot" for any window that is not an overlay of the pending
// capture (the main window included), is 404 with an empty body. Keeps no state; main thread.

#include <string_view>

#include "shell/application.hpp"
#include "shell/state_registry.hpp"

namespace quorvel::screen_capture {

inline constexpr std::string_view kCaptureScheme = "capture";
inline constexpr std::string_view kOverlayPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost";

// The overlay page, decompressed once from the embedded table.
std::string_view overlay_page();

shell::SchemeResponse serve_capture_protocol(const shell::SchemeRequest& request,
                                             const shell::StateRegistry& states);

}  // namespace quorvel::screen_capture
