#pragma once
// The program entry: `run` prepares the process, installs the logger, assembles the application
// on the desktop shell (window state, self-update, restart and link opening; the capture scheme;
// the set-up step; the command dispatcher), builds the application context on a thread of its
// own and runs the main loop until the application ends. The process ends inside `run`.
// Main thread.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "update/updater.hpp"

namespace quorvel::net {
class TlsConfig;
}

namespace quorvel::shell {
class Application;
}

namespace quorvel::app {

// What differs between the released program and a test build of it.
struct RunConfig {
  std::string version;                                // the running version
  update::UpdaterSettings updater;                    // endpoints and release key
  // Every native connection's TLS (updates, uploads, the live stream); null: the shared
  // configuration with the built-in roots. Test builds trust their own root here.
  std::shared_ptr<const net::TlsConfig> tls;
  // Test builds only: host and PEM of server certificates the web view accepts.
  std::vector<std::pair<std::string, std::string>> web_certificates;
  // Test builds only: called on the main thread right before set-up, and once it has succeeded.
  std::function<void(shell::Application&)> before_setup;
  std::function<void(shell::Application&)> after_setup;
  // Test builds only: called on the main thread as the exit begins, once it is bounded, before
  // anything is saved.
  std::function<void(shell::Application&)> before_exit;
  // Test builds only: a WebDriver session may drive the main window; page console on stdout.
  bool automation = false;
  // Test builds only: false takes WebGL away from the pages.
  bool webgl = true;
};

// The released program's configuration.
RunConfig production_run_config();

[[noreturn]] void run(RunConfig config);

}  // namespace quorvel::app
