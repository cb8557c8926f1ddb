#include "app/exit_handler.hpp"

#include "commands/recorder_state.hpp"
#include "upload/upload_service.hpp"

namespace quorvel::app {

void on_run_event(shell::StateRegistry& registry, RunEvent event) {
  if (event != RunEvent::exit) return;
  if (auto recorder = registry.get<commands::RecorderState>()) {
    commands::finish_recorder_at_exit(*recorder);
    // The process ends right after this; an upload in flight, or one the finished recording just
    // woke, is abandoned now rather than cut off half-sent. It stays queued for the next start.
    if (recorder->uploads) recorder->uploads->abort_uploads();
  }
}

}  // namespace quorvel::app
