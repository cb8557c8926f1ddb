/*
 * Finds the running program's file through /proc and replaces the process image with a fresh run
 * of such a file; both functions report failure as text.
 */
#include "relaunch/relaunch.hpp"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace quorvel::relaunch {

tl::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(fmt::format("/proc/self/exe: {}", ec.message()));
  return path;
}

std::string exec_new_image(const std::filesystem::path& executable) {
  // Close-on-exec rather than closed: when the exec fails the old image still has them.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // Both strings must live until execv, because it gets pointers into them. The path selects the
  // file, while argv[0] carries just its name.
  std::string program = executable.string();
  std::string name = executable.filename().string();
  char* const argv[] = {name.data(), nullptr};
  ::execv(program.c_str(), argv);
  return fmt::format("cannot start {} ({})", program, std::strerror(errno));
}

}  // namespace quorvel::relaunch
