/*
 * Joins the queue, the HTTP client and the worker into one shared service. Start-up loads and
 * tidies the queue before the service object exists, so that part needs no lock; from then on the
 * mutex guards the changing state. A finished recording passes through in a fixed order: target
 * and item into memory, the queue to disk, the pending event out, and then the worker woken.
 */
#include "upload/upload_service.hpp"

#include "log/log.hpp"
#include "upload/upload_worker.hpp"

namespace quorvel::upload {

// The state starts with no target, no upload under way and no retry times, so items loaded from
// disk are due at once but wait until a target is set.
UploadService::UploadService(std::filesystem::path data_dir, UploadTimings timings,
                             EventSinkPtr events, std::unique_ptr<HttpClient> client,
                             UploadQueue queue)
    : data_dir_(std::move(data_dir)),
      timings_(timings),
      events_(std::move(events)),
      client_(std::move(client)),
      inner_{std::move(queue), std::nullopt, std::nullopt, {}} {}

Result<std::shared_ptr<UploadService>> UploadService::create(
    std::filesystem::path data_dir, EventSinkPtr events, std::shared_ptr<const net::TlsConfig> tls,
    UploadTimings timings, RecoveryHooks hooks) {
  UploadQueue queue = UploadQueue::load(data_dir / "uploads.json");
  // Done before the client is built, so repaired recordings stay repaired even if create fails
  // below.
  tidy_queue(queue, data_dir, hooks);
  auto client = make_http_client(
      HttpClientSettings{timings.connect_timeout, kUserAgent, std::move(tls)});
  if (!client) {
    return fail(ErrorCode::network, with_cause("업로드 준비에 실패했습니다.", client.error()));
  }
  return std::make_shared<UploadService>(std::move(data_dir), timings, std::move(events),
                                         std::move(*client), std::move(queue));
}

void UploadService::spawn_worker(const std::shared_ptr<UploadService>& service,
                                 runtime::Handle runtime) {
  runtime.spawn("upload worker", upload_worker(service, runtime));
}

Status UploadService::queue_recording(UploadItem item, UploadTarget target) {
  // Both ids are copied because the event needs them after the item has been moved into the queue.
  std::string client_id = item.client_id;
  std::string encounter_id = item.encounter_id;
  IoResult<void> saved;
  {
    std::lock_guard lock(mutex_);
    inner_.target = std::move(target);
    inner_.queue.insert_or_replace(std::move(item));
    saved = inner_.queue.save();
    // Sent before the lock goes: a worker already scanning (after another upload, or on a
    // retry timer) may take the item at once, and its "uploading" must not come first.
    if (saved) {
      events_->emit(events::UploadState{std::move(client_id), std::move(encounter_id),
                                        UploadPhase::pending, std::nullopt});
    }
  }
  if (!saved) return fail(io_error("업로드 대기 목록을 저장할 수 없습니다.", saved.error().message()));
  wake();
  return {};
}

Status UploadService::queue_finished_recording(recorder::FinishedRecording recording) {
  return queue_recording(
      UploadItem{std::move(recording.client_id), std::move(recording.encounter_id),
                 recording.duration_sec, std::move(recording.created_at), 0, std::nullopt},
      UploadTarget{std::move(recording.server_url), std::move(recording.token)});
}

}  // namespace quorvel::upload
