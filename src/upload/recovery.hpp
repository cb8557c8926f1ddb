#pragma once
// Start-up tidying of the upload queue and recovery of recordings cut off by a crash.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "upload/upload_queue.hpp"

namespace quorvel::upload {

// Seams for tests; production leaves them empty.
struct RecoveryHooks {
  // The creation time of a listed recording file; default: its birth time where the file
  // system keeps one, else its last data change.
  std::function<std::optional<std::chrono::system_clock::time_point>(
      const std::filesystem::path&)>
      creation_time;
};

// Drops queued items whose recording file is gone; repairs every recording in
// data_dir/recordings (cuts a half-written last frame, rewrites a wrong header, deletes files
// without sound or too short for a header); renames a recording named with identifiers in a
// non-canonical form to its canonical name; appends the recordings not yet queued in order of
// creation; saves once if anything changed. Logs what it does; never fails. Start-up only.
void tidy_queue(UploadQueue& queue, const std::filesystem::path& data_dir,
                const RecoveryHooks& hooks = {});

}  // namespace quorvel::upload
