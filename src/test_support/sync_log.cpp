/*
 * Defines write, fsync and rename in front of the C library's own. While the shared active flag is
 * set, the wrappers add entries to one list, then forward to the real function and return its
 * result. SyncLog holds no state itself: it switches the flag and copies the list out.
 */
#include "test_support/sync_log.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace quorvel::test_support {
namespace {

std::mutex mutex;
std::vector<std::string> entries;  // guarded by mutex
std::atomic<bool> active{false};

// A sanitizer's interceptor, when the binary has one, keeps its view of the descriptors.
template <class F>
F real(const char* name, F interceptor) {
  // The weak interceptors have a null address when no sanitizer supplies them. RTLD_NEXT then
  // finds the definition after this one, so the wrapper does not call itself.
  if (interceptor) return interceptor;
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  // readlink adds no terminating null, so the length comes from n.
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

void note(std::string entry) {
  std::lock_guard lock(mutex);
  // Checked again under the lock, since the log may have ended after the wrapper's own check.
  if (active.load()) entries.push_back(std::move(entry));
}

}  // namespace

SyncLog::SyncLog() {
  std::lock_guard lock(mutex);
  entries.clear();
  active.store(true);
}

SyncLog::~SyncLog() { active.store(false); }

std::vector<std::string> SyncLog::calls() const {
  std::lock_guard lock(mutex);
  return entries;
}

std::vector<std::string> SyncLog::calls_on(const std::string& path) const {
  std::vector<std::string> found;
  for (const auto& entry : calls()) {
    const bool names = entry.find(" " + path) != std::string::npos;
    if (!names) continue;
    // Compares with the last match kept: write, write, fsync, write on one path becomes write,
    // fsync, write.
    if (entry.starts_with("write ") && !found.empty() && found.back() == entry) continue;
    found.push_back(entry);
  }
  return found;
}

}  // namespace quorvel::test_support

extern "C" {
ssize_t __interceptor_write(int, const void*, size_t) __attribute__((weak));
int __interceptor_fsync(int) __attribute__((weak));
int __interceptor_rename(const char*, const char*) __attribute__((weak));
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto real_write = quorvel::test_support::real("write", &__interceptor_write);
  // Standard input, output and error (0 to 2) are left out.
  if (quorvel::test_support::active.load() && fd > 2) {
    quorvel::test_support::note("write " + quorvel::test_support::path_of(fd));
  }
  return real_write(fd, data, size);
}

extern "C" int fsync(int fd) {
  static const auto real_fsync = quorvel::test_support::real("fsync", &__interceptor_fsync);
  if (quorvel::test_support::active.load()) {
    quorvel::test_support::note("fsync " + quorvel::test_support::path_of(fd));
  }
  return real_fsync(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real_rename = quorvel::test_support::real("rename", &__interceptor_rename);
  if (quorvel::test_support::active.load()) {
    // Noted before the real call, so a rename that fails is listed too.
    quorvel::test_support::note(std::string("rename ") + from + " " + to);
  }
  return real_rename(from, to);
}
