#include "app/exit_handler.hpp"

#include "commands/recorder_state.hpp"

namespace quorvel::app {

void on_run_event(shell::StateRegistry& registry, RunEvent event) {
  if (event != RunEvent::exit) return;
  if (auto recorder = registry.get<commands::RecorderState>()) {
    commands::finish_recorder_at_exit(*recorder);
  }
}

}  // namespace quorvel::app
