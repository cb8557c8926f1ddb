#pragma once
// The page's self-update and restart commands on the shell's bridge:
//   "updater.check"                 → null, or {"version", "current_version"} of a newer release
//   "updater.download_and_install"  → null once the release found by the last check is installed
//   "process.restart"               → ends the application the ordinary way, then starts it anew
// Check and install run on a thread of their own, never on the main thread. Main thread:
// register once, before the main loop runs.

#include <functional>
#include <memory>

#include "shell/application.hpp"
#include "update/updater.hpp"

namespace quorvel::app {

void register_update_commands(shell::Application& app, std::shared_ptr<update::Updater> updater,
                              std::function<void()> restart);

}  // namespace quorvel::app
