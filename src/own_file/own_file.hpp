#pragma once
// Opening the files the program keeps for itself (its queue, its window state, its recordings)
// only when each is what the program would have written there: a regular file, reached without
// a symbolic link, and no larger than the program ever writes. Anything else put in its place
// (a FIFO, a device, a link to /dev/zero, a huge file) is refused at once, never waited on and
// never read whole. The checks are made on the open descriptor, so a name changed meanwhile
// cannot slip another file past them. Plain functions; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace quorvel::own_file {

// An open descriptor, closed with its holder.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up, for a close whose result counts.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

enum class Refusal {
  missing,      // no entry under the name
  not_regular,  // a symbolic link, FIFO, device or socket
  too_large,    // larger than the caller's bound
  failed,       // the system refused the open or the read (a folder's read fails)
};

struct Fault {
  Refusal refusal;
  std::error_code error;  // the system's error when there was one

  // Why, in the words of a log line.
  std::string describe() const;
  // The file is there but is not one the program wrote: the caller treats it as a broken file.
  bool is_foreign() const {
    return refusal == Refusal::not_regular || refusal == Refusal::too_large;
  }
};

struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `path` with `access` (O_RDONLY or O_RDWR) when it is a regular file of at most
// `max_size` bytes (no bound when not given).
tl::expected<RegularFile, Fault> open_regular_file(const std::filesystem::path& path,
                                                   int access,
                                                   std::optional<std::uint64_t> max_size);

// The whole content of a regular file of at most `max_size` bytes. A file that grows past the
// bound while it is read is refused as too large.
tl::expected<std::string, Fault> read_regular_file(const std::filesystem::path& path,
                                                   std::uint64_t max_size);

// Creates or truncates `path`, the temporary file of a save, for writing (mode 0600). Whatever
// else stands under that name (a FIFO, a link) is removed and a new file made in its place: the
// name is the program's own and nothing else may be written through it.
tl::expected<UniqueFd, std::error_code> create_save_file(const std::filesystem::path& path);

}  // namespace quorvel::own_file
