/*
 * Lets the page list, retry and discard the recordings waiting for upload. Each command reaches
 * the queue, the target and the retry times through `with_inner`, which runs a callback on them
 * under the upload service's lock. Values are copied out or swapped in there, and a refusal inside
 * the callback travels out as a Status.
 */
#include "commands/upload_commands.hpp"

#include <cmath>
#include <system_error>

#include "commands/recording_commands.hpp"
#include "log/log.hpp"
#include "upload/server_address.hpp"
#include "upload/upload_service.hpp"
#include "uuid/uuid.hpp"

namespace quorvel::commands {

// Only the snapshot is taken under the lock; the JSON is built from the copy afterwards.
Result<Json> uploads_pending(RecorderState& state) {
  const auto items =
      state.uploads->with_inner([](upload::UploadInner& inner) { return inner.queue.snapshot(); });
  Json list = Json::array();
  // JSON has no NaN or infinity, so such a duration is written as null, as is a missing error.
  for (const auto& item : items) {
    list.push_back(Json::object(
        {{"client_id", item.client_id},
         {"encounter_id", item.encounter_id},
         {"duration_sec", std::isfinite(item.duration_sec) ? Json(item.duration_sec) : Json()},
         {"created_at", item.created_at},
         {"attempts", item.attempts},
         {"last_error", item.last_error ? Json(*item.last_error) : Json()}}));
  }
  return list;
}

Result<Json> uploads_retry(RecorderState& state, const ServerArgs& args) {
  auto server_url = upload::normalize_server_url(args.server_url);
  if (!server_url) return fail(server_url.error());
  if (auto usable = check_token(args.token); !usable) return fail(usable.error());
  state.uploads->with_inner([&](upload::UploadInner& inner) {
    // Both checks have passed by now, so a refused call leaves the old target and retry times
    // alone. The token is stored untrimmed.
    inner.target = upload::UploadTarget{std::move(*server_url), args.token};
    inner.retry_at.clear();
  });
  // Called after the values are in place and the lock is released, so the worker wakes to the new
  // target.
  state.uploads->wake();
  return Json(nullptr);
}

Result<Json> uploads_discard(RecorderState& state, const ClientArgs& args) {
  auto client_id = normalize_uuid(args.client_id, "녹음 ID");
  if (!client_id) return fail(client_id.error());
  upload::UploadService& service = *state.uploads;
  // The lock spans the check, the deletion and the save, so the worker cannot pick the item
  // in between.
  auto discarded = service.with_inner([&](upload::UploadInner& inner) -> Status {
    // Tested before the search, so the busy answer comes even when the queue has no such item.
    if (inner.uploading == *client_id) {
      return fail(ErrorCode::busy,
                  "지금 서버로 올리고 있는 녹음은 지울 수 없습니다. 올리기가 끝난 뒤에 다시 "
                  "시도해 주세요.");
    }
    // Points into the queue, so it must not be used after `remove` below.
    const upload::UploadItem* item = inner.queue.find(*client_id);
    if (!item) return fail(ErrorCode::not_found, "대기 목록에 없는 녹음입니다.");

    std::error_code ec;
    std::filesystem::remove(upload::recording_path(service.data_dir(), item->encounter_id,
                                                   *client_id),
                            ec);
    // A file already gone counts as deleted; otherwise its item could never be discarded.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(io_error("녹음 파일을 지울 수 없습니다.", ec.message()));
    }
    // The file goes first: if it cannot be deleted, the item stays and the discard can be
    // repeated.
    if (auto removed = inner.queue.remove(*client_id); !removed) {
      return fail(io_error("업로드 대기 목록을 저장할 수 없습니다.", removed.error().message()));
    }
    inner.retry_at.erase(*client_id);
    log::info(log::kUpload, "대기 중인 녹음을 지웠습니다: {}", *client_id);
    return {};
  });
  if (!discarded) return fail(discarded.error());
  return Json(nullptr);
}

}  // namespace quorvel::commands
