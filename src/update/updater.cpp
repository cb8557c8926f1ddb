/*
 * Finds a newer release and puts it in place of the executable. check walks the endpoints until
 * one gives a usable manifest; the update it returns goes to download_and_install, which fetches
 * the package into memory, verifies it and passes it to install. The package's bytes reach the
 * disk only after its signature and trusted comment have passed. install and
 * remove_install_leftovers share a file-name pattern and an flock: the first holds the lock while
 * it writes its temporary file, the second deletes only files whose lock it can take.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/log.hpp"
#include "own_file/own_file.hpp"

namespace quorvel::update {
namespace {

std::string os_error(int err) { return std::strerror(err); }

// The name of an install's new program beside `program`: mkostemp's six characters after the
// prefix.
std::string install_file_prefix(const std::filesystem::path& program) {
  return "." + program.filename().string() + ".update-";
}

// Comparing the whole size makes the suffix exactly six characters: after ".quorvel.update-",
// "Ab3xZ9" passes and "Ab3xZ" does not.
bool is_install_file_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (char c : name.substr(prefix.size())) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Owns one descriptor. Copying is deleted because two owners would close the same number twice. A
// negative value means none, so the result of a failed open can be wrapped and tested afterwards.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own error, which can carry a failed write-back.
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close fails: Linux has released the number by then, and a second close
    // could hit a file another thread has just opened.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// write may take fewer bytes than offered, so the loop goes on with the rest: of 11 bytes with 4
// taken, 7 remain. On false, errno is still that of the failed write.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string release_trusted_comment(const Version& version) {
  return "quorvel " + version.to_string();
}

// key_ is parsed from the member settings_, not the moved-from parameter, so settings_ must stay
// declared before key_. A bad key does not fail here; download_and_install reports it.
Updater::Updater(UpdaterSettings settings, Version current, std::filesystem::path executable,
                 std::shared_ptr<Fetcher> fetcher)
    : settings_(std::move(settings)),
      key_(parse_public_key(settings_.pubkey)),
      current_(std::move(current)),
      executable_(std::move(executable)),
      fetcher_(std::move(fetcher)) {}

tl::expected<std::optional<AvailableUpdate>, std::string> Updater::check() const {
  if (!settings_.configured) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      log::info(log::kLib, "업데이트 주소가 설정되지 않은 빌드라 업데이트를 확인하지 않습니다");
    }
    return std::optional<AvailableUpdate>();
  }
  std::string last_error = "no update endpoint is configured";
  for (const auto& endpoint : settings_.endpoints) {
    auto body = fetcher_->get(endpoint, kMaxManifestBytes);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto manifest = parse_release_manifest(*body);
    if (!manifest) {
      last_error = fmt::format("{}: {}", endpoint, manifest.error());
      continue;
    }
    // The first usable manifest decides. Running 0.1.10, a primary that names 0.1.9 ends the
    // search with no update, and the fallback is not asked.
    if (manifest->version > current_) {
      return AvailableUpdate{current_, std::move(*manifest)};
    }
    return std::optional<AvailableUpdate>();
  }
  return tl::unexpected(last_error);
}

tl::expected<void, std::string> Updater::download_and_install(const AvailableUpdate& update) const {
  if (!key_) return tl::unexpected(key_.error());
  // Held until return, so it covers the download as well as the install.
  std::unique_lock lock(installing_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return tl::unexpected(std::string("another update is being installed"));
  }
  // Refuse early, before the download, when the install could not complete anyway.
  auto folder = executable_.parent_path();
  if (::access(folder.c_str(), W_OK) != 0) {
    return tl::unexpected(fmt::format("the program's folder {} is not writable ({})",
                                      folder.string(), os_error(errno)));
  }
  auto package = fetcher_->get(update.release.url, kMaxPackageBytes);
  if (!package) return tl::unexpected(package.error());
  auto verified = verify_minisign(*key_, update.release.signature, *package);
  if (!verified) return tl::unexpected(verified.error());
  auto expected = release_trusted_comment(update.release.version);
  if (*verified != expected) {
    return tl::unexpected(fmt::format(
        "signature: the trusted comment \"{}\" does not name this release (\"{}\")", *verified,
        expected));
  }
  return install(*package);
}

tl::expected<void, std::string> Updater::install(const std::string& package) const {
  auto folder = executable_.parent_path();
  // A name of its own, created exclusively: nothing already there is followed or reused.
  std::string temp_name = (folder / (install_file_prefix(executable_) + "XXXXXX")).string();
  // mkostemp writes the chosen name into temp_name. The file lies in the executable's folder
  // because rename cannot cross file systems.
  FileDescriptor fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    return tl::unexpected(fmt::format("cannot create {} ({})", temp_name, os_error(err)));
  }
  std::filesystem::path temp = temp_name;
  // Held until the file is renamed or removed: another copy starting meanwhile (with another
  // data folder) takes it for a leftover only when no install holds it.
  ::flock(fd.get(), LOCK_EX);
  // mkostemp creates the file without execute permission, so a mode must be set; this one serves
  // when the old executable's cannot be read.
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(executable_.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // err is taken by value, so errno is read before unlink can change it.
  auto fail = [&](std::string_view what, int err) -> tl::expected<void, std::string> {
    ::unlink(temp.c_str());
    return tl::unexpected(fmt::format("{} {} ({})", what, temp.string(), os_error(err)));
  };

  if (::fchmod(fd.get(), mode) != 0) return fail("cannot set the mode of", errno);
  if (!write_all(fd.get(), package)) return fail("cannot write", errno);
  // Without this the rename could reach the disk before the data, and a power cut could leave a
  // truncated program under the real name.
  if (::fsync(fd.get()) != 0) return fail("cannot flush", errno);
  if (fd.close() != 0) return fail("cannot close", errno);
  if (::rename(temp.c_str(), executable_.c_str()) != 0) return fail("cannot move", errno);
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

void remove_install_leftovers(const std::filesystem::path& executable) {
  const auto folder = executable.parent_path();
  const std::string prefix = install_file_prefix(executable);
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  // An unreadable folder sets error and ends the loop without an exception.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const auto path = entries->path();
    if (!is_install_file_name(path.filename().string(), prefix)) continue;
    // Neither followed nor waited on: a link or a FIFO under that name is none of an install's.
    auto file = own_file::open_regular_file(path, O_RDONLY, std::nullopt);
    if (!file) continue;
    if (::flock(file->fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // an install is writing it
    if (::unlink(path.c_str()) == 0) {
      log::info(log::kLib, "끝나지 못한 설치가 남긴 파일을 지웠습니다: {}", path.string());
    } else {
      log::warn(log::kLib, "끝나지 못한 설치가 남긴 파일을 지우지 못했습니다: {} ({})",
                path.string(), os_error(errno));
    }
  }
}

}  // namespace quorvel::update
