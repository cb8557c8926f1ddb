// Start-up recovery: recordings cut off by a crash are repaired and queued.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "audio/wav.hpp"
#include <fmt/format.h>

#include "log/log.hpp"
#include "own_file/own_file.hpp"
#include "upload/server_address.hpp"
#include "upload/recovery.hpp"
#include "uuid/uuid.hpp"

namespace quorvel::upload {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

struct Found {
  UploadItem item;
  SystemTime created;
};

struct ListedFile {
  std::uint64_t size = 0;
  std::optional<SystemTime> created;
};

SystemTime to_time_point(std::int64_t sec, std::uint32_t nsec) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

// Size and creation time (birth time where the file system keeps one, else the last change of
// the data) without following a symbolic link.
std::optional<ListedFile> list_file(const std::filesystem::path& path, std::error_code& error) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_SIZE | STATX_BTIME | STATX_MTIME,
            &sx) != 0) {
    error = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  ListedFile listed;
  listed.size = sx.stx_size;
  if (sx.stx_mask & STATX_BTIME) {
    listed.created = to_time_point(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  } else {
    listed.created = to_time_point(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  }
  return listed;
}

std::string rfc3339_utc(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
        c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

struct NamedIds {
  std::string encounter_id;
  std::string client_id;
};

// "rec_{encounter}_{client}.wav" with both halves in any UUID form; canonical ids.
std::optional<NamedIds> ids_from_name(std::string_view name) {
  if (!is_valid_utf8(name) || !name.starts_with("rec_") || !name.ends_with(".wav")) {
    return std::nullopt;
  }
  if (name.size() < 8) return std::nullopt;
  std::string_view middle = name.substr(4, name.size() - 8);
  auto split = middle.find('_');
  if (split == std::string_view::npos) return std::nullopt;
  auto encounter = parse_uuid(middle.substr(0, split));
  auto client = parse_uuid(middle.substr(split + 1));
  if (!encounter || !client) return std::nullopt;
  return NamedIds{std::move(*encounter), std::move(*client)};
}

void log_repair_error(const std::filesystem::path& path, const std::error_code& error) {
  log::error(log::kUpload, "녹음 파일을 복구할 수 없습니다: {} ({})", path.string(),
             error.message());
}

// The entry opened without following a symbolic link and without waiting for a FIFO's writer,
// or nothing after logging why it is passed over. Only a regular file, as the open descriptor
// shows it, is a recording: anything else could block start-up or lead the repair outside the
// folder.
std::optional<own_file::RegularFile> open_recording(const std::filesystem::path& path) {
  auto file = own_file::open_regular_file(path, O_RDONLY, std::nullopt);
  if (file) return std::move(*file);
  if (file.error().is_foreign()) {
    log::warn(log::kUpload, "녹음 파일이 아니어서 건너뜁니다: {}", path.string());
  } else {
    log_repair_error(path, file.error().error);
  }
  return std::nullopt;
}

// Repairs one recording file and returns what it holds, or nothing when it is passed over.
// A file whose name is not in canonical form is renamed to it, so that the upload (which names
// the file from the queued identifiers) finds it.
std::optional<std::pair<NamedIds, audio::WavRepair>> recover_file(
    const std::filesystem::path& path, std::uint64_t listed_size) {
  auto ids = ids_from_name(path.filename().string());
  if (!ids) return std::nullopt;
  auto file = open_recording(path);
  if (!file) return std::nullopt;
  // The repair reopens the very file checked above, even if the name changes meanwhile.
  auto repaired = audio::repair_wav_file(fmt::format("/proc/self/fd/{}", file->fd.get()));
  file.reset();
  if (!repaired) {
    log_repair_error(path, repaired.error());
    return std::nullopt;
  }
  if (!*repaired) {
    if (listed_size <= 43) ::unlink(path.c_str());
    return std::nullopt;
  }
  if ((*repaired)->data_length == 0) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  auto canonical = path.parent_path() / fmt::format("rec_{}_{}.wav", ids->encounter_id,
                                                    ids->client_id);
  if (canonical.filename() != path.filename()) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, canonical.c_str(), RENAME_NOREPLACE) !=
        0) {
      // A file under the canonical name exists already: that one is the recording.
      if (errno != EEXIST) log_repair_error(path, std::error_code(errno, std::system_category()));
      return std::nullopt;
    }
  }
  return std::make_pair(std::move(*ids), **repaired);
}

}  // namespace

void tidy_queue(UploadQueue& queue, const std::filesystem::path& data_dir,
                const RecoveryHooks& hooks) {
  bool changed = false;

  auto& items = queue.items();
  for (auto it = items.begin(); it != items.end();) {
    auto path = recording_path(data_dir, it->encounter_id, it->client_id);
    std::error_code ec;
    // A symbolic link is no recording, even to a regular file: it may point out of the folder.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
      log::warn(log::kUpload, "녹음 파일이 없어 대기 목록에서 뺍니다: {}", it->client_id);
      it = items.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  const std::size_t queued = items.size();

  std::vector<Found> found;
  std::error_code error;
  auto folder = data_dir / "recordings";
  std::filesystem::directory_iterator entries(folder, error);
  bool listed = !error;
  for (; listed && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const auto& path = entries->path();
    if (!ids_from_name(path.filename().string())) continue;  // never opened
    std::error_code stat_error;
    auto file = list_file(path, stat_error);
    if (!file) {
      if (stat_error == std::errc::no_such_file_or_directory) continue;  // gone meanwhile
      error = stat_error;
      break;
    }
    auto recovered = recover_file(path, file->size);
    if (!recovered) continue;
    auto& [ids, wav] = *recovered;
    double duration = wav.duration_sec();
    auto match = std::find_if(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(queued),
                              [&](const UploadItem& i) { return i.client_id == ids.client_id; });
    if (match != items.begin() + static_cast<std::ptrdiff_t>(queued)) {
      if (std::fabs(match->duration_sec - duration) > 1e-6) {
        match->duration_sec = duration;
        changed = true;
      }
      continue;
    }
    std::optional<SystemTime> created =
        hooks.creation_time ? hooks.creation_time(entries->path()) : file->created;
    if (!created) created = file->created;
    found.push_back(Found{UploadItem{ids.client_id, ids.encounter_id, duration,
                                     rfc3339_utc(*created), 0, std::nullopt},
                          *created});
  }
  if (error) {
    log::error(log::kUpload, "대기 목록을 정리하지 못했습니다: {}", error.message());
    return;
  }

  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.created < b.created; });
  for (Found& f : found) items.push_back(std::move(f.item));
  if (!changed && found.empty()) return;
  if (auto saved = queue.save(); !saved) {
    log::error(log::kUpload, "대기 목록을 정리하지 못했습니다: {}", saved.error().message());
    return;
  }
  if (!found.empty()) {
    log::warn(log::kUpload, "끝맺지 못한 녹음 {}개를 대기 목록에 넣었습니다", found.size());
  }
}

}  // namespace quorvel::upload
