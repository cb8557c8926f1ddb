#pragma once
// Voice clips are kept for a day: cleanup_old_clips deletes what is older. It runs once at
// start-up and before every new clip, never concurrently with a clip being recorded (the callers
// guarantee it), and takes no lock of its own.

#include <chrono>
#include <filesystem>

namespace quorvel::recorder {

// Deletes every entry of `data_dir`/clips whose last write is more than 24 hours before `now`
// (exactly 24 hours stays; a time in the future stays). Entries are removed as files only: a
// subfolder, even an empty one, stays. A missing or unreadable folder, a failed deletion or a
// listing error is silent; a listing error ends the clean-up. Never fails.
void cleanup_old_clips(const std::filesystem::path& data_dir,
                       std::chrono::system_clock::time_point now);
void cleanup_old_clips(const std::filesystem::path& data_dir);

}  // namespace quorvel::recorder
