#pragma once
// Reading one file of the application data folder for the page (`read_file_bytes`).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quorvel {

// Returns the whole content of the plain file named by `file_path`: a path relative to
// `data_dir`, or an absolute one (starting with "/"). The file must lie inside `data_dir` once
// both are resolved through the file system (links, "." and ".." followed); a link inside the
// folder that leads outside is refused. The file is opened once and every check is made on that
// open file, so a path swapped for a link between the check and the read cannot leak a file.
// The open file's location comes from /proc/self/fd, so /proc must be mounted.
//
// Errors, in the order they are tested:
//   invalid_argument  the text is empty or only white space
//   io                the data folder cannot be resolved (with the system's cause)
//   not_found         the target does not exist or cannot be opened
//   path_not_allowed  the target lies outside the data folder
//   not_found         the target is not a plain file (a folder, a device, ...)
//   io                reading fails (with the system's cause)
//
// Blocks on the file system; any thread. Keeps nothing between calls.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& data_dir,
                                                  std::string_view file_path);

}  // namespace quorvel
