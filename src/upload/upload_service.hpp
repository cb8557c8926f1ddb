#pragma once
// UploadService: the one shared object behind every upload. It owns the upload queue, the
// server address and token uploads use (memory only), the retry times of failed items, the mark
// of the item being uploaded, the worker's wake-up and the HTTP client.
//
// Created once at set-up by `create` (which also repairs and adopts recordings cut off by a
// crash), then shared. Lock order: the upload service's mutex may be taken while the
// recorder's lock is held, never the other way round. Events are sent after the mutex is
// released, except "pending", sent under it so that it comes before any event of the worker
// for that item (the sink never waits).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "events/app_event.hpp"
#include "net/tls_config.hpp"
#include "recorder/recording_queue.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "upload/http_client.hpp"
#include "upload/recovery.hpp"
#include "upload/upload_queue.hpp"

namespace quorvel::upload {

using Clock = std::chrono::steady_clock;

// The durations of the upload machinery; the defaults are the production values.
struct UploadTimings {
  std::chrono::milliseconds retry_base{2'000};
  std::chrono::milliseconds retry_max{60'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{120'000};
  std::chrono::milliseconds request_timeout_per_mib{10'000};
};

// Where uploads go: a normalised server address and the bearer token, exactly as given.
struct UploadTarget {
  std::string server_url;
  std::string token;
  friend bool operator==(const UploadTarget&, const UploadTarget&) = default;
};

// The changing state, guarded by the service's mutex.
struct UploadInner {
  UploadQueue queue;
  std::optional<UploadTarget> target;     // none after every start
  std::optional<std::string> uploading;   // client_id of the upload under way
  std::map<std::string, Clock::time_point> retry_at;  // no entry: due at once
};

inline constexpr const char* kUserAgent = "quorvel/0.1.10";

class UploadService final : public recorder::FinishedRecordingQueue {
 public:
  // Loads the queue from data_dir/uploads.json, drops items whose recording is gone, repairs and
  // adopts recordings cut off by a crash, saves once if anything changed, and builds the HTTP
  // client. Runs on the calling thread and blocks on file I/O. Sends no event. The only failure
  // is a client that cannot be built: network "업로드 준비에 실패했습니다. ({})".
  static Result<std::shared_ptr<UploadService>> create(
      std::filesystem::path data_dir, EventSinkPtr events,
      std::shared_ptr<const net::TlsConfig> tls, UploadTimings timings,
      RecoveryHooks hooks = {});

  // Starts the upload worker detached on the runtime; it runs until the runtime ends.
  static void spawn_worker(const std::shared_ptr<UploadService>& service,
                           runtime::Handle runtime);

  // The queue half of finishing a recording: under the mutex, sets the target, puts the item
  // into the queue (replacing one with the same client_id in place) and saves. On success sends
  // "pending" and wakes the worker. A failed save answers io
  // "업로드 대기 목록을 저장할 수 없습니다. ({})"; the item and the target stay in memory, no
  // event is sent and the worker is not woken. Any thread.
  Status queue_recording(UploadItem item, UploadTarget target);

  // The same, for finishing a recording: attempts 0, no last error.
  Status queue_finished_recording(recorder::FinishedRecording recording) override;

  // Runs `f(UploadInner&)` under the mutex and returns its result. Never co_await inside.
  template <class F>
  auto with_inner(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(inner_);
  }

  // Wakes the worker; a wake while it is busy is kept (one at most). Any thread.
  void wake() { wake_.notify_one(); }

  // Makes a running upload, and any later one, end at once without a reply. For the exit path:
  // call it before the runtime shuts down, which otherwise waits for the request to end.
  void abort_uploads() { client_->abort_all(); }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const UploadTimings& timings() const { return timings_; }
  EventSink& events() const { return *events_; }
  HttpClient& client() const { return *client_; }
  runtime::Notify& wake_notification() { return wake_; }

  UploadService(std::filesystem::path data_dir, UploadTimings timings, EventSinkPtr events,
                std::unique_ptr<HttpClient> client, UploadQueue queue);

 private:
  const std::filesystem::path data_dir_;
  const UploadTimings timings_;
  const EventSinkPtr events_;
  const std::unique_ptr<HttpClient> client_;
  std::mutex mutex_;
  UploadInner inner_;  // guarded by mutex_
  runtime::Notify wake_;
};

}  // namespace quorvel::upload
