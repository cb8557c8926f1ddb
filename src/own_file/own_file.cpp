/*
 * Type and size are judged by fstat on the descriptor already open, not by a second look at the
 * name. read_regular_file starts from open_regular_file and so shares its refusals, then counts
 * the bytes again as they arrive. create_save_file tries the existing name first and falls back to
 * unlink and a fresh open. UniqueFd closes the descriptor on the early returns.
 */
#include "own_file/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::own_file {
namespace {

// Reads errno, so it must run before another call can overwrite it; in a return statement it is
// evaluated before a local UniqueFd closes.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

tl::unexpected<Fault> refuse(Refusal refusal, std::error_code error = {}) {
  return tl::unexpected(Fault{refusal, error});
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Fault::describe() const {
  switch (refusal) {
    case Refusal::not_regular: return "일반 파일이 아닙니다";
    case Refusal::too_large: return "파일이 너무 큽니다";
    case Refusal::missing:
    case Refusal::failed: break;
  }
  return error.message();
}

tl::expected<RegularFile, Fault> open_regular_file(const std::filesystem::path& path,
                                                   int access,
                                                   std::optional<std::uint64_t> max_size) {
  // O_NONBLOCK: a FIFO's open would otherwise wait for a writer. It changes nothing for a
  // regular file.
  UniqueFd fd(::open(path.c_str(), access | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) return refuse(Refusal::missing, last_error());
    // O_NOFOLLOW reports a link in the last component as ELOOP; a socket gives ENXIO. A FIFO
    // opened for reading gets past this point and is refused by S_ISREG below.
    if (e == ELOOP || e == ENXIO) return refuse(Refusal::not_regular, last_error());
    return refuse(Refusal::failed, last_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(Refusal::failed, last_error());
  // A folder neither blocks nor reads: its reads fail like any unreadable file's.
  if (S_ISDIR(st.st_mode)) return refuse(Refusal::failed, std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return refuse(Refusal::not_regular);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (max_size && size > *max_size) return refuse(Refusal::too_large);
  return RegularFile{std::move(fd), size};
}

tl::expected<std::string, Fault> read_regular_file(const std::filesystem::path& path,
                                                   std::uint64_t max_size) {
  auto file = open_regular_file(path, O_RDONLY, max_size);
  if (!file) return tl::unexpected(file.error());
  std::string out;
  out.reserve(static_cast<std::size_t>(file->size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(Refusal::failed, last_error());
    }
    if (n == 0) break;
    // The size from fstat may be out of date: with a bound of 8, a file that grew from 8 to 9
    // bytes gives 9 > 8 here.
    if (out.size() + static_cast<std::size_t>(n) > max_size) return refuse(Refusal::too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

tl::expected<UniqueFd, std::error_code> create_save_file(const std::filesystem::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  // The mode 0600 applies only to a file created here; an existing regular file is emptied and
  // keeps its mode.
  UniqueFd fd(::open(path.c_str(), kFlags | O_TRUNC, 0600));
  if (fd.valid()) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(last_error());
    if (S_ISREG(st.st_mode)) return fd;
    fd = UniqueFd();
  } else if (errno != ELOOP && errno != ENXIO) {
    // ENXIO: a FIFO without a reader; ELOOP: a symbolic link. Anything else is the caller's.
    return tl::unexpected(last_error());
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(last_error());
  // O_EXCL makes the open fail if an entry has reappeared since the unlink, instead of writing
  // through it.
  fd = UniqueFd(::open(path.c_str(), kFlags | O_EXCL, 0600));
  if (!fd.valid()) return tl::unexpected(last_error());
  return fd;
}

}  // namespace quorvel::own_file
