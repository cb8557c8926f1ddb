/*
 * Forwards each event to the shell's emitter and turns both an immediate refusal and a reported
 * delivery failure into the same warning.
 */
#include "lib/app_event_sink.hpp"

#include <string>

#include "log/log.hpp"

namespace quorvel {
namespace {

void warn_not_sent(std::string_view name, std::string_view error) {
  log::warn(log::kLib, "이벤트를 보내지 못했습니다 ({}): {}", name, error);
}

}  // namespace

AppEventSink::AppEventSink(std::weak_ptr<shell::EventEmitter> app) : app_(std::move(app)) {}

void AppEventSink::emit(AppEvent event) {
  auto app = app_.lock();
  if (!app) return;
  const std::string name(event_name(event));
  // The handler owns a copy of the name, so it may outlive this call.
  auto refusal = app->emit_to_all(name, event_payload(event), [name](std::string_view error) {
    warn_not_sent(name, error);
  });
  if (refusal) warn_not_sent(name, *refusal);
}

}  // namespace quorvel
