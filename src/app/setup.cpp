/*
 * Builds the state that commands and background work share, in an order where each step relies on
 * the one before. The data folders come first, then the instance lock, and only its holder goes on
 * to the event sink, TLS settings, runtime, uploads and recorder. A lock taken earlier through
 * take_early_lock is handed in and reused; otherwise setup_app tries for it itself. The results
 * leave in SetupDone, while the capture and recorder states go into the registry.
 */
#include "app/setup.hpp"

#include <algorithm>
#include <thread>

#include "commands/recorder_state.hpp"
#include "config/app_config.hpp"
#include "data_folder/data_folder.hpp"
#include "lib/app_event_sink.hpp"
#include "recorder/clip_cleanup.hpp"
#include "screen_capture/capture_state.hpp"

namespace quorvel::app {

runtime::Handle shared_runtime() {
  // Pause, resume and status wait on a worker thread while a start or stop holds the recorder
  // lock; enough workers keep the live streams and the upload worker running meanwhile.
  static runtime::Runtime* const runtime = new runtime::Runtime(runtime::RuntimeOptions{});
  return runtime->handle();
}

Result<std::filesystem::path> resolve_data_dir(const SetupOptions& options) {
  if (options.data_dir) return *options.data_dir;
  return data_folder::app_data_dir(config::kBundleId);
}

// A null result alone does not say why; held_elsewhere is true only when acquire reported another
// holder. A missing folder or a failed acquire leaves it false.
std::unique_ptr<instance::InstanceLock> take_early_lock(const std::filesystem::path& data_dir,
                                                        bool& held_elsewhere) {
  held_elsewhere = false;
  std::error_code ec;
  if (!std::filesystem::is_directory(data_dir, ec)) return nullptr;
  auto taken = instance::InstanceLock::acquire(data_dir);
  if (!taken) return nullptr;
  held_elsewhere = taken->first == instance::InstanceLock::Outcome::held_elsewhere;
  return std::move(taken->second);
}

Result<SetupDone> setup_app(SetupOptions options, SetupTarget target,
                            std::unique_ptr<instance::InstanceLock> early_lock,
                            std::filesystem::path* failed_folder) {
  auto data_dir = resolve_data_dir(options);
  if (!data_dir) return fail(data_dir.error());
  if (auto made = data_folder::create_data_folders(*data_dir, failed_folder); !made) {
    return fail(made.error());
  }

  SetupDone done;
  done.data_dir = *data_dir;
  done.lock = std::move(early_lock);
  if (!done.lock) {
    auto taken = instance::InstanceLock::acquire(done.data_dir);
    if (!taken) {
      if (failed_folder) *failed_folder = done.data_dir;
      return fail(io_error("앱 자료 폴더를 열 수 없습니다.", taken.error()));
    }
    // This is a success with a null lock, which another_copy_runs() reports. Returning here keeps
    // the upload worker and the clip clean-up away from a folder another process is using.
    if (taken->first == instance::InstanceLock::Outcome::held_elsewhere) return done;
    done.lock = std::move(taken->second);
  }

  target.registry.manage(
      std::make_shared<screen_capture::CaptureState>(done.data_dir, std::move(options.screen)));

  done.events = std::make_shared<AppEventSink>(target.emitter);
  // An override replaces the default TLS settings for both uploads and the recorder, since both
  // receive done.tls.
  done.tls = options.tls ? options.tls : net::tls_client_config();

  done.runtime = shared_runtime();
  auto uploads =
      upload::UploadService::create(done.data_dir, done.events, done.tls, options.upload_timings);
  if (!uploads) return fail(uploads.error());
  done.uploads = std::move(*uploads);
  upload::UploadService::spawn_worker(done.uploads, *done.runtime);

  recorder::cleanup_old_clips(done.data_dir);

  // Registered last because it takes the runtime, events, uploads and TLS settings made above.
  // Until then on_run_event finds no recorder in the registry and does nothing at exit.
  target.registry.manage(std::make_shared<commands::RecorderState>(
      *done.runtime, done.data_dir, options.session_timings, options.live_config,
      std::move(options.audio), done.events, done.uploads, done.tls));
  return done;
}

}  // namespace quorvel::app
