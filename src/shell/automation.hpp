#pragma once
// WebDriver control of one window, for test builds only: WebKitWebDriver starts the program and
// asks its web context for a session; the session gets the window's own webview, so a test
// drives the real page with the real bridge, permissions and policy header. The released program
// never calls this, and WebKit then refuses every session.

#include <webkit2/webkit2.h>

#include <functional>

namespace quorvel::shell {

// The name and version a session's capabilities must ask for ("browserName", "browserVersion").
inline constexpr const char* kAutomationName = "quorvel";

// Main thread, before any webview of `context` exists. `view` gives the webview to hand out when
// the session asks for a browsing context (null when that window is gone); it must have been
// created with "is-controlled-by-automation". A second request is refused.
void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> view);

}  // namespace quorvel::shell
