// The start-up repair of a recording over any file content (an in-memory file, so no disk is
// touched): a file without a valid header is left as it was; a repaired file is 44 bytes plus
// whole frames of data, its header declares that data size, and a second repair changes nothing.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/wav.hpp"
#include "fuzz_check.hpp"

namespace {

std::vector<std::uint8_t> contents(int fd) {
  struct stat st {};
  FUZZ_CHECK(::fstat(fd, &st) == 0);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  FUZZ_CHECK(::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  return bytes;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::audio;
  static const int fd = ::memfd_create("wav", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

  const auto first = repair_wav_file(path);
  FUZZ_CHECK(first.has_value());
  const auto after_first = contents(fd);
  if (!*first) {
    FUZZ_CHECK(after_first == std::vector<std::uint8_t>(data, data + size));
    return 0;
  }
  const WavRepair& r = **first;
  FUZZ_CHECK(after_first.size() == 44 + r.data_length);
  FUZZ_CHECK(r.data_length % (std::uint64_t{r.channels} * 2) == 0);
  FUZZ_CHECK(u32_at(after_first, 40) == r.data_length);
  // The sound itself is never changed, only cut to whole frames.
  FUZZ_CHECK(std::equal(after_first.begin() + 44, after_first.end(), data + 44));

  const auto second = repair_wav_file(path);
  FUZZ_CHECK(second.has_value() && second->has_value());
  FUZZ_CHECK(!(*second)->truncated && !(*second)->header_rewritten);
  FUZZ_CHECK((*second)->data_length == r.data_length);
  FUZZ_CHECK(contents(fd) == after_first);
  return 0;
}
