#include "recorder/clip_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace quorvel::recorder {
namespace {

constexpr auto kClipLifetime = std::chrono::hours(24);

void delete_if_old(const std::filesystem::path& path, std::chrono::nanoseconds now) {
  // lstat: a symbolic link is judged, and removed, by itself, never by what it points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const auto written =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  if (written > now) return;
  // unlink, not filesystem::remove: an empty folder must stay.
  if (now - written > kClipLifetime) ::unlink(path.c_str());
}

}  // namespace

void cleanup_old_clips(const std::filesystem::path& data_dir,
                       std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(data_dir / "clips", ec);
  if (ec) return;
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  for (const fs::directory_iterator end; it != end;) {
    delete_if_old(it->path(), now_ns);
    it.increment(ec);
    if (ec) return;
  }
}

void cleanup_old_clips(const std::filesystem::path& data_dir) {
  cleanup_old_clips(data_dir, std::chrono::system_clock::now());
}

}  // namespace quorvel::recorder
