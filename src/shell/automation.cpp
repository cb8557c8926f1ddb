#include "shell/automation.hpp"

#include <memory>

#include "log/log.hpp"

namespace quorvel::shell {
namespace {

struct Handout {
  std::function<WebKitWebView*()> view;
  bool given = false;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) noexcept {
  auto* handout = static_cast<Handout*>(data);
  // One window: a second browsing context ("new window") is refused, the session stays usable.
  if (handout->given) return nullptr;
  WebKitWebView* view = handout->view ? handout->view() : nullptr;
  handout->given = view != nullptr;
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                           gpointer data) noexcept {
  log::info(log::kLib, "WebDriver session {}", webkit_automation_session_get_id(session));
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationName);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> view) {
  // Lives as long as the context, which lives as long as the process.
  auto* handout = new Handout{std::move(view)};
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), handout);
}

}  // namespace quorvel::shell
