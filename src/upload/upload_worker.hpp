#pragma once
// The upload worker and one upload attempt.
//
// The worker takes the first item in queue order whose retry time has come and uploads it, one
// at a time, until nothing is due; then it sleeps until woken or until the earliest retry time.
// With no target it uploads nothing. It holds the service's mutex only while it scans.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "runtime/runtime.hpp"
#include "upload/http_client.hpp"
#include "upload/upload_service.hpp"

namespace quorvel::upload {

// Result of one scan: the first due item (no retry entry, or one not later than now) and the
// earliest retry time of the items passed over.
struct DueChoice {
  std::optional<std::size_t> index;
  std::optional<Clock::time_point> earliest;
};
DueChoice choose_due(const std::vector<UploadItem>& items,
                     const std::map<std::string, Clock::time_point>& retry_at,
                     Clock::time_point now);

// min(base × 2^min(max(attempts − 1, 0), 16), max); an overflowing product counts as max.
std::chrono::milliseconds retry_delay(std::uint32_t attempts, const UploadTimings& timings);

// request_timeout + per_mib × (whole MiB of the file + 1).
std::chrono::milliseconds request_time_limit(std::uint64_t file_size,
                                             const UploadTimings& timings);

// Sorts a reply: success for 2xx with a string or number "id"; otherwise the failure the page
// sees (server or unauthorized).
Status classify_reply(const HttpReply& reply);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// One upload attempt with its bookkeeping and events ("uploading", then "done" or "failed").
runtime::Task<void> upload_recording(std::shared_ptr<UploadService> service,
                                     runtime::Handle runtime, UploadItem item,
                                     UploadTarget target);

// Test seams of the worker loop; production uses the defaults.
struct WorkerHooks {
  std::function<runtime::Task<void>(std::shared_ptr<UploadService>, runtime::Handle, UploadItem,
                                    UploadTarget)>
      upload;
  std::function<void()> on_scan;  // called after each scan, with the mutex released
};

// The endless loop; it ends only when the runtime drops it. Once the uploads were aborted for
// the exit it starts nothing more.
runtime::Task<void> upload_worker(std::shared_ptr<UploadService> service,
                                  runtime::Handle runtime, WorkerHooks hooks = {});

}  // namespace quorvel::upload
