/*
 * Maps a request path to a response by exact comparison. A picture request goes from the window's
 * label through CaptureState to a shared picture, whose pixels are copied into the body; a page
 * request copies the cached page. The no-store header is added before the path is looked at, so
 * the early 404 returns carry it too.
 */
#include "screen_capture/capture_scheme.hpp"

#include <string>

#include "screen_capture/capture_state.hpp"
#include "shell/asset_server.hpp"
#include "shell/asset_table.hpp"

namespace quorvel::shell {
// The overlay page's table (quorvel_embed_assets ... FUNCTION capture_overlay_assets).
const AssetTable& capture_overlay_assets();
}  // namespace quorvel::shell

namespace quorvel::screen_capture {

std::string_view overlay_page() {
  // Filled on the first call and kept, so the returned view stays valid between requests. If the
  // page is not served, the empty string is kept and later calls do not try again.
  static const std::string page = [] {
    shell::AssetServer server(shell::capture_overlay_assets(), shell::ContentSecurityPolicy{});
    auto served = server.serve("/index.html");
    return served ? std::move(served->body) : std::string();
  }();
  return page;
}

shell::SchemeResponse serve_capture_protocol(const shell::SchemeRequest& request,
                                             const shell::StateRegistry& states) {
  shell::SchemeResponse response;
  response.headers.emplace_back("Cache-Control", "no-store");
  if (request.path == "/shot") {
    auto state = states.get<CaptureState>();
    // Null stands both for a missing state and for a label without a picture. Holding the shared
    // pointer keeps the pixels alive during the copy.
    ShotPtr shot = state ? state->shot_for_label(request.webview_label) : nullptr;
    if (!shot) {
      response.status = 404;
      return response;
    }
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    response.headers.emplace_back("X-Image-Width", std::to_string(shot->image_width));
    response.headers.emplace_back("X-Image-Height", std::to_string(shot->image_height));
    response.body.assign(shot->rgba.begin(), shot->rgba.end());
    return response;
  }
  if (request.path == "/" || request.path == "/index.html") {
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.headers.emplace_back("Content-Security-Policy", std::string(kOverlayPolicy));
    response.body = std::string(overlay_page());
    return response;
  }
  response.status = 404;
  return response;
}

}  // namespace quorvel::screen_capture
