#include "app/exit_handler.hpp"

namespace quorvel::app {

void on_run_event(shell::StateRegistry& registry, RunEvent event) {
  if (event != RunEvent::exit) return;
  // With RecorderState registered: under its slots lock, clear monitor_device, take the activity
  // out, finish a consultation recording into the upload queue (result dropped) or stop a clip
  // or the level monitor, then unlock. Until the recorder commands register that state there is
  // nothing to finish.
  (void)registry;
}

}  // namespace quorvel::app
