#pragma once
// The upload queue: finished recordings still to be sent, in upload order, mirrored in the file
// `uploads.json` of the data folder so that a queued recording survives a crash or power loss.
//
// Memory is the authority; every change is followed by a whole-file save by the caller. A save
// writes `uploads.json.tmp`, flushes it to disk and renames it over `uploads.json`, so the file
// is always either the previous or the new content, whole.
//
// Not thread-safe: after start-up the upload service's mutex guards every call, including the
// file write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace quorvel::upload {

struct UploadItem {
  std::string client_id;     // the key; canonical UUID text
  std::string encounter_id;  // canonical UUID text
  double duration_sec = 0;
  std::string created_at;  // "YYYY-MM-DDTHH:MM:SSZ", stored as given
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;

  friend bool operator==(const UploadItem&, const UploadItem&) = default;
};

template <class T>
using IoResult = tl::expected<T, std::error_code>;

// The file's text for these items: version 1, two-space indentation, members in field order,
// no final line break.
std::string queue_file_text(const std::vector<UploadItem>& items);
// Reads a queue file's text strictly; the error is the reader's description of the fault.
tl::expected<std::vector<UploadItem>, std::string> parse_queue_file(std::string_view text);

class UploadQueue {
 public:
  // Reads the queue at `path`; never fails. A missing file gives an empty queue silently. An
  // unreadable file is retried (six reads, 40 ms apart), then logged and left in place. A file
  // that is not a valid queue, not a regular file (a link, a FIFO) or larger than 16 MiB is
  // logged and moved to `uploads.json.broken`. An item whose ids are not UUID text is dropped
  // with a warning; the others get their ids in canonical form.
  static UploadQueue load(std::filesystem::path path);

  // An empty queue for `path`, reading nothing.
  explicit UploadQueue(std::filesystem::path path) : path_(std::move(path)) {}

  // Writes the whole queue; on failure the error of the first failing step, and the file is
  // unchanged (the temporary file may stay behind). Whatever stands at the temporary file's name
  // other than a regular file is replaced, never written through or waited on.
  IoResult<void> save() const;

  std::vector<UploadItem> snapshot() const { return items_; }
  const std::vector<UploadItem>& items() const { return items_; }
  std::vector<UploadItem>& items() { return items_; }
  const std::filesystem::path& path() const { return path_; }

  // Replaces the item with the same client_id in place, or appends. Memory only.
  void insert_or_replace(UploadItem item);

  // Removes the first item whose client_id is byte-equal and saves. Nothing queued under that
  // id: returns nothing and writes nothing. A failed save returns its error; the item stays
  // removed from memory.
  IoResult<std::optional<UploadItem>> remove(std::string_view client_id);

  // Looks an item up by client_id.
  UploadItem* find(std::string_view client_id);

 private:
  std::filesystem::path path_;
  std::vector<UploadItem> items_;
};

}  // namespace quorvel::upload
