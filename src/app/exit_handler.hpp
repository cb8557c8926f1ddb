#pragma once
// on_run_event: the run-event callback. It acts on the exit event only, which comes once, when
// the main loop has ended (last window closed, an exit signal, a restart): a running
// consultation recording is finished into the upload queue and a voice clip or the level
// monitor is stopped, so that the recording survives the end of the process. Main thread.

#include "shell/state_registry.hpp"

namespace quorvel::app {

enum class RunEvent { ready, exit_requested, exit };

void on_run_event(shell::StateRegistry& registry, RunEvent event);

}  // namespace quorvel::app
