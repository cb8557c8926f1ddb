#pragma once
// The application's fixed configuration, compiled in: identity, the main window, the content
// security policy of its pages and the command permissions of its windows. Plain data built on
// each call; any thread.

#include <string_view>

#include "shell/application.hpp"
#include "shell/content_security_policy.hpp"
#include "shell/permissions.hpp"

namespace quorvel::config {

inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kExecutableName = "quorvel";
inline constexpr std::string_view kBundleId = "dev.vantrel.quorvel";
inline constexpr std::string_view kMainWindowLabel = "main";
// The pattern that the overlay windows' labels ("capture-overlay-{seq}-{index}") match.
inline constexpr std::string_view kOverlayWindowPattern = "capture-overlay-*";
inline constexpr std::string_view kOverlayOrigin = "capture://localhost";

// "0.1.10": the one version of the program, taken from the build.
std::string_view version();

// Label "main", title Quorvel, 520 × 760 (minimum 400 × 560, no maximum), centred, always on
// top, showing the embedded index page.
shell::WindowOptions main_window();

// The policy of the embedded pages; "style-src" is never extended.
shell::ContentSecurityPolicy content_security_policy();

// "main" may call the application's commands but the two overlay commands, subscribe to events,
// open links, use the updater and restart; "capture-overlay-*" may call only the two overlay
// commands. Each from its own origin only.
shell::Permissions permissions();

}  // namespace quorvel::config
