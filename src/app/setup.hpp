#pragma once
// setup_app: the set-up step. It runs once on the main thread, after the main window exists and
// before any command of a page is dispatched, and prepares what the commands, the events and
// the background work need: the data folder with its subfolders, the single-instance lock, the
// event sink, the shared TLS configuration, the upload service with its worker, the removal of
// old voice clips and the recorder state (registered with the registry, which keeps a first
// value).
//
// The single-instance lock is taken before anything reads or writes the data folder's contents
// (the upload queue, the recordings): when another copy holds it, set-up stops there and reports
// it, having touched nothing.

#include <filesystem>
#include <memory>

#include "app/setup_options.hpp"
#include "error/app_error.hpp"
#include "events/app_event.hpp"
#include "instance/instance_lock.hpp"
#include "net/tls_config.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_call.hpp"
#include "shell/state_registry.hpp"

namespace quorvel::app {

// What set-up works with of the application: its state registry and its event delivery.
struct SetupTarget {
  shell::StateRegistry& registry;
  std::weak_ptr<shell::EventEmitter> emitter;
};

struct SetupDone {
  std::filesystem::path data_dir;
  // Held for the rest of the process; null when another copy holds the lock (set-up then
  // stopped before touching the data folder's contents).
  std::unique_ptr<instance::InstanceLock> lock;
  EventSinkPtr events;
  std::shared_ptr<const net::TlsConfig> tls;
  std::optional<runtime::Handle> runtime;
  std::shared_ptr<upload::UploadService> uploads;

  bool another_copy_runs() const { return lock == nullptr; }
};

// The application's one asynchronous runtime, created at the first call and never destroyed
// (the process ends with its threads running). Any thread.
runtime::Handle shared_runtime();

// Resolves the data folder as set-up does: the override, else the XDG data folder joined with
// the bundle identifier. Fails with io "앱 자료 폴더를 찾을 수 없습니다. ({})".
Result<std::filesystem::path> resolve_data_dir(const SetupOptions& options);

// Takes the lock only where the data folder exists already; creates no folder. Null when it
// cannot be taken now (set-up tries again and decides).
std::unique_ptr<instance::InstanceLock> take_early_lock(const std::filesystem::path& data_dir,
                                                        bool& held_elsewhere);

// Main thread, once. `early_lock` is the lock taken before the windows were made, or null.
// Errors, in the order of the steps: io "앱 자료 폴더를 찾을 수 없습니다. ({})", io "앱 자료 폴더를
// 만들 수 없습니다. ({})", io "앱 자료 폴더를 열 수 없습니다. ({})" (the lock file cannot be used),
// network "업로드 준비에 실패했습니다. ({})" (the upload service's, unchanged). On a failure about
// a folder, `failed_folder` (when given) is set to that folder.
Result<SetupDone> setup_app(SetupOptions options, SetupTarget target,
                            std::unique_ptr<instance::InstanceLock> early_lock,
                            std::filesystem::path* failed_folder = nullptr);

}  // namespace quorvel::app
