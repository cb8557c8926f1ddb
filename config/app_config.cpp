/*
 * Turns fixed tables of command names into permissions tied to window labels, and fills in the
 * main window's options and the pages' content policy. The tables feed permissions(), which joins
 * each name to the main label or the overlay pattern and then binds both to their origins. Nothing
 * is kept between calls, so they may come in any order. A command left out of the tables gets no
 * grant here.
 */
#include "config/app_config.hpp"

#include <array>
#include <string>

namespace quorvel::config {
namespace {

// The size is written out: one name too many does not compile, while one too few leaves an empty
// name that permissions() would still turn into a grant.
constexpr std::array<std::string_view, 20> kMainCommands = {
    "audio_list_inputs",    "audio_start_monitor",  "audio_stop_monitor",
    "recording_start",      "recording_pause",      "recording_resume",
    "recording_stop",       "recording_status",     "uploads_pending",
    "uploads_retry",        "uploads_discard",      "clip_record_start",
    "clip_record_stop",     "read_file_bytes",      "capture_region",
    "window_set_always_on_top", "clipboard_write_text", "credential_get",
    "credential_set",       "credential_delete",
};

// The framework's own commands that the main window's page uses: event subscriptions, the link
// opener, the updater and restart (the process's exit is granted to no page).
constexpr std::array<std::string_view, 8> kMainFrameworkCommands = {
    "event.listen",  "event.unlisten",  "opener.open_url",
    "updater.check", "updater.download", "updater.install",
    "updater.download_and_install", "process.restart",
};

constexpr std::array<std::string_view, 2> kOverlayCommands = {
    "capture_overlay_ready",
    "capture_overlay_finish",
};

}  // namespace

std::string_view version() { return QUORVEL_VERSION; }

shell::WindowOptions main_window() {
  shell::WindowOptions window;
  // Must be the label that permissions() uses, or the window's page would hold no grants.
  window.label = std::string(kMainWindowLabel);
  window.title = std::string(kProductName);
  // The application page is the root of the app origin: the page's router maps "/" to the working
  // screen, while "/index.html" names no route of its own.
  window.url = std::string(shell::kAppOrigin) + "/";
  window.width = 520;
  window.height = 760;
  window.min_width = 400;
  window.min_height = 560;
  window.centered = true;
  window.always_on_top = true;
  return window;
}

// Fetch directives not listed fall back to default-src, but base-uri and form-action have no such
// fallback and need their own entries. A nonce or hash added to style-src would make the browser
// ignore 'unsafe-inline' and refuse inline styles, hence its place in not_extended.
shell::ContentSecurityPolicy content_security_policy() {
  return shell::ContentSecurityPolicy{
      .directives =
          {
              {"base-uri", "'self'"},
              {"connect-src",
               "'self' ipc: http://ipc.localhost https: wss: http://localhost:* "
               "ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*"},
              {"default-src", "'self'"},
              {"font-src", "'self' data:"},
              {"form-action", "'self'"},
              {"img-src", "'self' data: blob: https: http://localhost:* http://127.0.0.1:*"},
              {"media-src", "'self' data: blob: https: http://localhost:* http://127.0.0.1:*"},
              {"object-src", "'none'"},
              {"script-src", "'self'"},
              {"style-src", "'self' 'unsafe-inline'"},
              {"worker-src", "'self' blob:"},
          },
      .not_extended = {"style-src"},
  };
}

shell::Permissions permissions() {
  std::vector<shell::CommandGrant> grants;
  const std::string main(kMainWindowLabel);
  for (auto command : kMainCommands) grants.push_back({std::string(command), main});
  for (auto command : kMainFrameworkCommands) grants.push_back({std::string(command), main});
  // Overlay labels vary with sequence and index, so the grant names the pattern rather than one
  // window.
  for (auto command : kOverlayCommands) {
    grants.push_back({std::string(command), std::string(kOverlayWindowPattern)});
  }
  return shell::Permissions(
      std::move(grants),
      {{main, std::string(shell::kAppOrigin)},
       {std::string(kOverlayWindowPattern), std::string(kOverlayOrigin)}});
}

}  // namespace quorvel::config
