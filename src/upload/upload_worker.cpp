#include "upload/upload_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "own_file/own_file.hpp"
#include "upload/server_address.hpp"
#include "uuid/uuid.hpp"

namespace quorvel::upload {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

constexpr const char* kNotFound = "기기에서 녹음 파일을 찾을 수 없습니다.";
constexpr const char* kNoConnection = "서버에 연결할 수 없습니다. 연결되면 자동으로 다시 올립니다.";
constexpr const char* kUnclearReply =
    "서버 응답을 확인할 수 없습니다. 설정의 서버 주소가 맞는지 확인해 주세요.";
constexpr const char* kLoginExpired = "로그인이 만료되었습니다. 다시 로그인하면 이어서 올립니다.";
constexpr const char* kUploadFault =
    "녹음을 올리는 중 오류가 났습니다. 잠시 후 자동으로 다시 올립니다.";
constexpr std::uint64_t kMiB = 1'048'576;

// An open recording file; closed when the last holder lets go (the request may outlive the
// coroutine that started it when the runtime ends).
using OpenFile = own_file::RegularFile;

// Exactly one of the two is set on return; the failures after a successful open reset the file
// again.
struct OpenOutcome {
  std::shared_ptr<OpenFile> file;
  std::optional<AppError> error;
};

// Only a regular file is a recording, as at start: a link or a FIFO put in its place later is
// never followed, waited on or sent.
OpenOutcome open_recording(const std::filesystem::path& path) {
  OpenOutcome out;
  auto file = own_file::open_regular_file(path, O_RDONLY, std::nullopt);
  if (file) {
    out.file = std::make_shared<OpenFile>(std::move(*file));
  } else if (file.error().refusal == own_file::Refusal::missing) {
    out.error = AppError{ErrorCode::not_found, kNotFound};
  } else {
    out.error = io_error("녹음 파일을 열 수 없습니다.", file.error().describe());
  }
  return out;
}

// Gives three decimals and a decimal point whatever the locale: 12.5 becomes "12.500".
std::string duration_text(double seconds) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  return std::string(buf, r.ptr);
}

void send_state(UploadService& service, const UploadItem& item, UploadPhase phase,
                std::optional<std::string> error = std::nullopt) {
  service.events().emit(
      events::UploadState{item.client_id, item.encounter_id, phase, std::move(error)});
}

// Clears the mark, the queue entry and the retry time in one with_inner call. A queue that cannot
// be saved is only logged, and the upload still goes on to its done state.
void record_success(UploadService& service, const UploadItem& item) {
  service.with_inner([&](UploadInner& inner) {
    inner.uploading.reset();
    if (auto removed = inner.queue.remove(item.client_id); !removed) {
      log::error(log::kUpload, "대기 목록을 저장할 수 없습니다: {}", removed.error().message());
    }
    inner.retry_at.erase(item.client_id);
  });
}

void record_failure(UploadService& service, const UploadItem& item, const UploadTarget& target,
                    const AppError& error) {
  log::warn(log::kUpload, "업로드 실패 ({}): {}", item.client_id, error.message);
  service.with_inner([&](UploadInner& inner) {
    inner.uploading.reset();
    // A missing file can never be sent, so the item leaves the queue. The return ends only the
    // lambda: the failed event below is still emitted.
    if (error.code == ErrorCode::not_found) {
      (void)inner.queue.remove(item.client_id);  // a failed save is left to the next one
      inner.retry_at.erase(item.client_id);
      return;
    }
    // Stays 0 if the item has left the queue meanwhile; retry_delay treats 0 like a first failure.
    std::uint32_t attempts = 0;
    if (UploadItem* queued = inner.queue.find(item.client_id)) {
      // Stops at the maximum, since wrapping to 0 would bring the delay back to its base.
      if (queued->attempts < std::numeric_limits<std::uint32_t>::max()) ++queued->attempts;
      queued->last_error = error.message;
      attempts = queued->attempts;
      (void)inner.queue.save();  // the count reaches the file with the next successful save
    }
    inner.retry_at[item.client_id] = Clock::now() + retry_delay(attempts, service.timings());
    // The target is dropped only if it is still the one this attempt used, so one set during the
    // upload survives. Without a target the worker chooses nothing and waits to be woken.
    if (error.code == ErrorCode::unauthorized && inner.target == target) inner.target.reset();
  });
  send_state(service, item, UploadPhase::failed, error.message);
}

// An upload that ended with an exception before its bookkeeping (the item is still marked as
// uploading) counts as a failed attempt, so that it waits for its retry time like any other.
void record_escaped_failure(UploadService& service, const UploadItem& item,
                            const UploadTarget& target) {
  // Both record functions clear the mark first, so an attempt already booked is not counted twice.
  bool unrecorded = service.with_inner(
      [&](UploadInner& inner) { return inner.uploading == item.client_id; });
  if (unrecorded) record_failure(service, item, target, AppError{ErrorCode::io, kUploadFault});
}

}  // namespace

// Picks the first due item in queue order; an item without a retry time is due at once. If none is
// due, earliest holds the soonest retry: entries at now+5 s and now+2 s give now+2 s. When an
// index is returned, earliest covers only the items before it. An empty queue leaves both unset.
DueChoice choose_due(const std::vector<UploadItem>& items,
                     const std::map<std::string, Clock::time_point>& retry_at,
                     Clock::time_point now) {
  DueChoice choice;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto entry = retry_at.find(items[i].client_id);
    if (entry == retry_at.end() || entry->second <= now) {
      choice.index = i;
      return choice;
    }
    if (!choice.earliest || entry->second < *choice.earliest) choice.earliest = entry->second;
  }
  return choice;
}

// Doubles the delay per failure up to retry_max. With a base of 5,000 ms and a maximum of 60,000
// ms, attempt 1 gives 5,000, attempt 4 gives 40,000, and attempt 5 would give 80,000 and is cut to
// 60,000. The exponent stops at 16.
milliseconds retry_delay(std::uint32_t attempts, const UploadTimings& timings) {
  std::uint32_t k = attempts <= 1 ? 0 : std::min<std::uint32_t>(attempts - 1, 16);
  auto base = timings.retry_base.count();
  auto max = timings.retry_max.count();
  auto factor = std::int64_t{1} << k;
  // Dividing first detects an overflow without performing the multiplication that would cause it.
  if (base > 0 && base > std::numeric_limits<std::int64_t>::max() / factor) {
    return timings.retry_max;
  }
  return milliseconds(std::min(base * factor, max));
}

// Adds one per-MiB share for each whole MiB plus one more, so an empty file gets one share and a
// 2.5 MiB file gets three.
milliseconds request_time_limit(std::uint64_t file_size, const UploadTimings& timings) {
  auto mib = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(file_size / kMiB, std::numeric_limits<std::uint32_t>::max() - 1));
  return timings.request_timeout + timings.request_timeout_per_mib * (std::int64_t{mib} + 1);
}

// Copies well-formed UTF-8 and puts U+FFFD in place of broken parts. For E2 82 41, the first two
// bytes are a valid start that 41 breaks off, so the result is one U+FFFD followed by "A".
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // Length 0 marks bytes that cannot start a sequence: 80 to C1 and F5 to FF.
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >> 4) == 0xE ? 3
                      : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    std::size_t valid_prefix = 1;  // bytes replaced by one U+FFFD when the sequence is broken
    if (len > 1) {
      for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        bool cont = (c & 0xC0) == 0x80;
        if (k == 1) {  // the narrower ranges of the second byte (no overlongs, no surrogates)
          if (b == 0xE0) cont = c >= 0xA0 && c <= 0xBF;
          if (b == 0xED) cont = c >= 0x80 && c <= 0x9F;
          if (b == 0xF0) cont = c >= 0x90 && c <= 0xBF;
          // Keeps code points at or below U+10FFFF.
          if (b == 0xF4) cont = c >= 0x80 && c <= 0x8F;
        }
        if (!cont) {
          ok = false;
          break;
        }
        valid_prefix = k + 1;
      }
      if (valid_prefix < len) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips only the bytes already replaced, so the byte that broke the sequence is read again
      // as a possible start. The step is at least 1, so the loop ends.
      i += len == 0 ? 1 : valid_prefix;
    }
  }
  return out;
}

// A 2xx status alone is not success: the body must be a JSON object with a string or number id. A
// web page answered with 200 therefore fails, and the recording is kept.
Status classify_reply(const HttpReply& reply) {
  using Json = nlohmann::json;
  // The parser rejects invalid UTF-8, so repairing it first keeps a server message readable
  // despite a stray byte. A body that is not JSON yields a discarded value, which fails the
  // is_object checks below.
  Json doc = Json::parse(lossy_utf8(reply.body), nullptr, /*allow_exceptions=*/false);
  if (reply.status >= 200 && reply.status <= 299) {
    if (doc.is_object()) {
      auto id = doc.find("id");
      if (id != doc.end() && (id->is_string() || id->is_number())) return {};
    }
    return fail(ErrorCode::server, kUnclearReply);
  }
  // Only 401 becomes unauthorized, the code that makes record_failure drop the target.
  ErrorCode code = reply.status == 401 ? ErrorCode::unauthorized : ErrorCode::server;
  if (doc.is_object()) {
    auto error = doc.find("error");
    if (error != doc.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        return fail(code, message->get<std::string>());
      }
    }
  }
  if (reply.status == 401) return fail(code, kLoginExpired);
  return fail(code, fmt::format("서버가 녹음을 받지 못했습니다. (HTTP {})", reply.status));
}

runtime::Task<void> upload_recording(std::shared_ptr<UploadService> service,
                                     runtime::Handle runtime, UploadItem item,
                                     UploadTarget target) {
  send_state(*service, item, UploadPhase::uploading);
  // The ids become a file name and a server path: only canonical UUID text, which needs no
  // escaping in either, may do so. Any other item names no recording of this program's.
  if (parse_uuid(item.encounter_id) != item.encounter_id ||
      parse_uuid(item.client_id) != item.client_id) {
    record_failure(*service, item, target, AppError{ErrorCode::not_found, kNotFound});
    co_return;
  }
  auto path = recording_path(service->data_dir(), item.encounter_id, item.client_id);
  auto server = normalize_server_url(target.server_url);
  if (!server) {
    record_failure(*service, item, target, server.error());
    co_return;
  }
  std::string url =
      fmt::format("{}/api/v1/encounters/{}/recordings", *server, item.encounter_id);

  // Jobs are named locals: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto open_job = [path] { return open_recording(path); };
  auto opened = co_await runtime.blocking(std::move(open_job));
  if (!opened) {
    record_failure(*service, item, target, io_error("녹음 파일을 열 수 없습니다.", opened.error()));
    co_return;
  }
  if (opened->error) {
    record_failure(*service, item, target, *opened->error);
    co_return;
  }
  std::shared_ptr<OpenFile> file = std::move(opened->file);

  RecordingRequest request;
  request.url = std::move(url);
  request.token = target.token;
  request.duration_sec = duration_text(item.duration_sec);
  request.client_id = item.client_id;
  request.file_name = item.client_id + ".wav";
  request.fd = file->fd.get();
  request.file_size = file->size;
  request.timeout = request_time_limit(file->size, service->timings());

  // The job holds everything it uses: at exit the runtime may drop this coroutine first.
  auto send_job = [service, file, request = std::move(request)] {
    return service->client().post_recording(request);
  };
  auto sent = co_await runtime.blocking(std::move(send_job));
  file.reset();
  if (!sent || !*sent) {
    // Cut off by the exit: abandoned, not failed. The item stays as it was, to be uploaded by
    // a later run.
    if (service->client().aborted()) co_return;
    log::warn(log::kUpload, "업로드 요청 오류: {}", sent ? sent->error() : sent.error());
    record_failure(*service, item, target, AppError{ErrorCode::network, kNoConnection});
    co_return;
  }
  if (auto outcome = classify_reply(**sent); !outcome) {
    record_failure(*service, item, target, outcome.error());
    co_return;
  }

  record_success(*service, item);
  auto remove_job = [path] {
    std::error_code ec;
    if (::unlink(path.c_str()) != 0) ec = std::error_code(errno, std::system_category());
    return ec;
  };
  auto removed = co_await runtime.blocking(std::move(remove_job));
  std::string remove_error = !removed ? removed.error() : removed->message();
  if (!removed || *removed) {
    log::warn(log::kUpload, "올린 녹음 파일을 지우지 못했습니다: {}", remove_error);
  }
  send_state(*service, item, UploadPhase::done);
}

runtime::Task<void> upload_worker(std::shared_ptr<UploadService> service, runtime::Handle runtime,
                                  WorkerHooks hooks) {
  auto upload = hooks.upload ? hooks.upload : upload_recording;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    // After the abort at exit every request would end at once: nothing more is started. Nor
    // does the worker end: its end would let go of the service, and with it the TLS client, on
    // this thread at whatever moment its turn came, while the process may already be tearing
    // down what they use. It waits until the runtime drops it.
    if (service->client().aborted()) {
      co_await service->wake_notification().notified();
      continue;
    }
    std::optional<UploadItem> chosen;
    std::optional<UploadItem> attempt;  // the item whose upload runs
    std::optional<UploadTarget> target;
    bool queue_empty = true;
    std::optional<Clock::time_point> earliest;
    service->with_inner([&](UploadInner& inner) {
      if (!inner.target) return;
      target = inner.target;
      const auto& items = inner.queue.items();
      queue_empty = items.empty();
      DueChoice choice = choose_due(items, inner.retry_at, Clock::now());
      earliest = choice.earliest;
      if (choice.index) {
        chosen = items[*choice.index];
        inner.uploading = chosen->client_id;
      }
    });
    if (hooks.on_scan) hooks.on_scan();

    try {
      if (chosen) {
        attempt = chosen;
        co_await upload(service, runtime, std::move(*chosen), *target);
        attempt.reset();
        continue;
      }
      if (!target || queue_empty || !earliest) {
        co_await service->wake_notification().notified();
      } else {
        timer.expires_at(*earliest);
        co_await (service->wake_notification().notified() ||
                  timer.async_wait(asio::use_awaitable));
      }
    } catch (const std::exception& e) {
      // Whatever one turn throws, the worker must go on: nothing else uploads.
      log::error(log::kUpload, "업로드 작업 오류: {}", e.what());
      try {
        if (attempt) record_escaped_failure(*service, *attempt, *target);
      } catch (const std::exception& again) {
        // The back-off is in place before the event that may have thrown once more.
        log::error(log::kUpload, "업로드 작업 오류: {}", again.what());
      }
    }
  }
}

}  // namespace quorvel::upload
