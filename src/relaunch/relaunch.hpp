#pragma once
// Starting the program anew in the same process: the process image is replaced by a fresh run of
// the program's file, so an update installed over that file takes effect.
//
// Only the exit path calls exec_new_image, after the exit handler has saved what must survive:
// nothing of the old image runs afterwards. Any thread, but nothing else may run meanwhile.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace quorvel::relaunch {

// The absolute path of the running program's file. Resolve it at start-up: once an update has
// renamed a new file over it, the kernel's link names the old, deleted file.
tl::expected<std::filesystem::path, std::string> current_executable();

// Replaces the process image with `executable`, run with no arguments and the same environment.
// Every descriptor but the standard streams is closed in the new image (the single-instance lock
// with it). Returns only when the exec failed, with the reason; the old image is then intact.
std::string exec_new_image(const std::filesystem::path& executable);

}  // namespace quorvel::relaunch
