#include "commands/read_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "text/white_space.hpp"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlankPath = "파일 경로가 비어 있습니다.";
constexpr std::string_view kDataFolderUnusable = "앱 자료 폴더를 열 수 없습니다.";
constexpr std::string_view kNotFound = "파일을 찾을 수 없습니다.";
constexpr std::string_view kOutside = "앱 자료 폴더 밖의 파일은 읽을 수 없습니다.";
constexpr std::string_view kUnreadable = "파일을 읽을 수 없습니다.";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where the kernel says the open file lives: the canonical path of exactly this file, whatever
// happened to the name used to open it.
bool resolved_path_of(int fd, fs::path& out) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(proc_fd_path(fd).c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/') return false;
  out = fs::path(std::string(buffer, static_cast<std::size_t>(n)));
  return true;
}

// Whole components: "/data/app2" is not inside "/data/app"; the folder itself is inside.
bool is_inside(const fs::path& folder, const fs::path& target) {
  auto t = target.begin();
  for (const auto& part : folder) {
    if (t == target.end() || *t != part) return false;
    ++t;
  }
  return true;
}

Result<std::vector<std::uint8_t>> read_all(int fd, std::size_t size_hint) {
  std::vector<std::uint8_t> bytes(size_hint + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(kUnreadable, errno_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  bytes.shrink_to_fit();
  return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file_bytes(const fs::path& data_dir,
                                                  std::string_view file_path) {
  if (trim_white_space(file_path).empty()) return fail(ErrorCode::invalid_argument, std::string(kBlankPath));

  const fs::path target =
      file_path.front() == '/' ? fs::path(file_path) : data_dir / fs::path(file_path);

  std::error_code ec;
  const fs::path folder = fs::canonical(data_dir, ec);
  if (ec) return fail(io_error(kDataFolderUnusable, ec.message()));

  // A NUL would cut the path short at the system call and name another file.
  if (file_path.find('\0') != std::string_view::npos) {
    return fail(ErrorCode::not_found, std::string(kNotFound));
  }

  // O_PATH opens without reading rights and without blocking on a FIFO; the checks below are made
  // on this one open file, and the read reopens the same file through it.
  const Fd handle(::open(target.c_str(), O_PATH | O_CLOEXEC));
  fs::path resolved;
  if (!handle.valid() || !resolved_path_of(handle.get(), resolved)) {
    return fail(ErrorCode::not_found, std::string(kNotFound));
  }
  if (!is_inside(folder, resolved)) return fail(ErrorCode::path_not_allowed, std::string(kOutside));

  struct stat st {};
  if (::fstat(handle.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(ErrorCode::not_found, std::string(kNotFound));
  }

  const Fd file(::open(proc_fd_path(handle.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(io_error(kUnreadable, errno_text(errno)));
  return read_all(file.get(), static_cast<std::size_t>(st.st_size));
}

}  // namespace quorvel
