#include "upload/upload_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "own_file/own_file.hpp"
#include "uuid/uuid.hpp"

namespace quorvel::upload {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kReadAttempts = 6;
// Far above any queue the program writes (an item takes about 250 bytes): a larger file is no
// queue of its own and is never read whole.
constexpr std::uint64_t kMaxFileSize = 16 * 1024 * 1024;
constexpr auto kReadRetryPause = std::chrono::milliseconds(40);
// The order matters: it gives the positions in the array form, and read_item treats the last name
// as the optional one.
constexpr const char* kItemFields[] = {"client_id", "encounter_id", "duration_sec",
                                       "created_at", "attempts",     "last_error"};

// Thrown by the readers below and turned into an error result in parse_queue_file, so it does not
// reach callers.
struct Fault {
  std::string text;
};

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
  throw Fault{fmt::format("invalid type: {}, expected {}", kind_of(v), expected)};
}

// The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
// as well, so the unsigned case must come first and the second case means a negative number.
// 4294967296 is refused as out of range, and 2.0 as a wrong type.
std::uint32_t read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    throw Fault{fmt::format("invalid value: integer `{}`, expected u32", n)};
  }
  if (v.is_number_integer()) {
    throw Fault{fmt::format("invalid value: integer `{}`, expected u32", v.dump())};
  }
  invalid_type(v, "u32");
}

double read_f64(const Json& v) {
  // Integers pass too, so a duration written as 10 is read as 10.0.
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

std::string read_string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> read_optional_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

// Members of a record in field order: from an object (other members skipped) or an array of
// exactly `names.size()` elements. A missing member is nullptr.
std::vector<const Json*> record_members(const Json& v, const std::vector<std::string>& names,
                                        std::string_view record) {
  // The pointers lead into v and hold as long as v lives unchanged.
  std::vector<const Json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = v.find(names[i]);
      if (it != v.end()) out[i] = &*it;
    }
    return out;
  }
  if (v.is_array()) {
    // The array form has no optional places: an item of five elements is refused, although an
    // object may leave out last_error.
    if (v.size() < names.size()) {
      throw Fault{fmt::format("invalid length {}, expected {} with {} elements", v.size(), record,
                              names.size())};
    }
    if (v.size() > names.size()) {
      throw Fault{fmt::format("invalid length {}, expected fewer elements in array", v.size())};
    }
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &v[i];
    return out;
  }
  invalid_type(v, record);
}

// A JSON null counts as present here and is refused later by the reader of the field's type.
const Json& required(const Json* member, const std::string& name) {
  if (!member) throw Fault{fmt::format("missing field `{}`", name)};
  return *member;
}

UploadItem read_item(const Json& v) {
  static const std::vector<std::string> names(std::begin(kItemFields), std::end(kItemFields));
  auto m = record_members(v, names, "struct UploadItem");
  // Missing members are reported in field order, before any value is read.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) required(m[i], names[i]);
  UploadItem item;
  item.client_id = read_string(*m[0]);
  item.encounter_id = read_string(*m[1]);
  item.duration_sec = read_f64(*m[2]);
  item.created_at = read_string(*m[3]);
  item.attempts = read_u32(*m[4]);
  // An absent member and an explicit null both leave last_error empty.
  if (m[5]) item.last_error = read_optional_string(*m[5]);
  return item;
}

std::vector<UploadItem> read_queue_file(const Json& v) {
  static const std::vector<std::string> names = {"version", "items"};
  auto m = record_members(v, names, "struct QueueFile");
  required(m[0], "version");
  required(m[1], "items");
  read_u32(*m[0]);  // read, never compared
  const Json& items = *m[1];
  if (!items.is_array()) invalid_type(items, "a sequence");
  // A single bad item throws out of the loop, so a partly read list is never returned.
  std::vector<UploadItem> out;
  out.reserve(items.size());
  for (const Json& item : items) out.push_back(read_item(item));
  return out;
}

// Where an object or array stands in the queue file. Only the file itself and its items are
// records, whose members must not repeat; what a record skips is not looked into.
enum class Role { queue_file, item_list, item, skipped };

struct OpenValue {
  Role role;
  bool is_object;
  std::unordered_set<std::string> keys;  // of a record
  Role member = Role::skipped;           // the role of the value after the last key
  std::size_t elements = 0;              // of an array, so far
};

// Counts the child when the parent is an array, so it must run exactly once for each nested
// container; plain values are counted in the parse callback. In [1, [{}]] the 1 raises the count
// to 1, and the inner array then gets index 1 and becomes the item list.
Role child_role(OpenValue& parent) {
  if (parent.is_object) return parent.member;
  std::size_t index = parent.elements++;
  switch (parent.role) {
    case Role::queue_file: return index == 1 ? Role::item_list : Role::skipped;
    case Role::item_list: return Role::item;
    default: return Role::skipped;
  }
}

// The ids name the recording's file and its server path: an item whose ids are not UUID text
// could name anything, so it is dropped (its file is never looked at). The others keep their ids
// in canonical form, the form the file names use.
std::vector<UploadItem> keep_items_with_uuids(std::vector<UploadItem> items) {
  std::vector<UploadItem> kept;
  kept.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto client_id = parse_uuid(items[i].client_id);
    auto encounter_id = parse_uuid(items[i].encounter_id);
    if (!client_id || !encounter_id) {
      log::warn(log::kUpload, "업로드 대기 목록의 {}번째 항목은 식별자가 올바르지 않아 뺍니다",
                i + 1);
      continue;
    }
    items[i].client_id = std::move(*client_id);
    items[i].encounter_id = std::move(*encounter_id);
    kept.push_back(std::move(items[i]));
  }
  return kept;
}

// Replaces the last extension, so ".json.tmp" turns uploads.json into uploads.json.tmp. The result
// stays in the same folder, which lets rename() swap the files in one step.
std::filesystem::path with_extension(const std::filesystem::path& path, const char* ext) {
  auto p = path;
  p.replace_extension(ext);
  return p;
}

IoResult<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));  // write zero
    // write() may accept less than it was given; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Call it right after the failing call, before another one can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::string queue_file_text(const std::vector<UploadItem>& items) {
  Json file = Json::object();
  file["version"] = 1;
  file["items"] = Json::array();
  for (const UploadItem& item : items) {
    Json j = Json::object();
    j["client_id"] = item.client_id;
    j["encounter_id"] = item.encounter_id;
    j["duration_sec"] = item.duration_sec;
    j["created_at"] = item.created_at;
    j["attempts"] = item.attempts;
    j["last_error"] = item.last_error ? Json(*item.last_error) : Json(nullptr);
    file["items"].push_back(std::move(j));
  }
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw and make the
  // queue impossible to save.
  return file.dump(2, ' ', false, Json::error_handler_t::replace);
}

tl::expected<std::vector<UploadItem>, std::string> parse_queue_file(std::string_view text) {
  // The JSON reader takes a NUL byte for the end of the text and would ignore what follows.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return tl::unexpected(fmt::format("parse error: NUL byte at offset {}", nul));
  }
  struct DuplicateKey {
    std::string name;
  };
  std::vector<OpenValue> open;
  // Runs during the parse because the finished tree keeps one value per key and no longer shows a
  // repetition. The stack holds the containers now open, innermost last; returning true keeps the
  // parsed value.
  auto track_keys = [&open](int, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // The first container is the queue file itself. For others the role is worked out before
        // the push, while back() is still the parent.
        open.push_back({open.empty() ? Role::queue_file : child_role(open.back()),
                        event == E::object_start});
        break;
      case E::object_end:
      case E::array_end: open.pop_back(); break;
      case E::key: {
        OpenValue& record = open.back();
        const auto& name = parsed.get_ref<const std::string&>();
        // Repeated keys inside a skipped value are let through, as nothing reads them.
        if (record.role != Role::skipped && !record.keys.insert(name).second) {
          throw DuplicateKey{name};
        }
        // Remembered until the value arrives, since the event that opens a container does not
        // carry its key.
        record.member = record.role == Role::queue_file && name == "items" ? Role::item_list
                                                                            : Role::skipped;
        break;
      }
      case E::value:
        // A lone value as the whole document leaves the stack empty; members of an object are told
        // apart by key and need no count.
        if (!open.empty() && !open.back().is_object) ++open.back().elements;
        break;
    }
    return true;
  };
  try {
    Json doc = Json::parse(text.begin(), text.end(), track_keys);
    return read_queue_file(doc);
  } catch (const DuplicateKey& d) {
    return tl::unexpected(fmt::format("duplicate field `{}`", d.name));
  } catch (const Fault& f) {
    return tl::unexpected(f.text);
  } catch (const Json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

UploadQueue UploadQueue::load(std::filesystem::path path) {
  UploadQueue queue(std::move(path));
  auto set_aside = [&queue](const std::string& fault) {
    log::error(log::kUpload, "업로드 대기 목록을 읽을 수 없습니다: {}", fault);
    std::error_code ignored;
    std::filesystem::rename(queue.path_, with_extension(queue.path_, ".json.broken"), ignored);
  };
  std::string text;
  for (int attempt = 1;; ++attempt) {
    auto read = own_file::read_regular_file(queue.path_, kMaxFileSize);
    if (read) {
      text = std::move(*read);
      break;
    }
    const own_file::Fault& fault = read.error();
    if (fault.refusal == own_file::Refusal::missing) return queue;
    // A FIFO, a link or a huge file in its place was never written by the program: broken.
    if (fault.is_foreign()) {
      set_aside(fault.describe());
      return queue;
    }
    if (attempt == kReadAttempts) {
      log::error(log::kUpload, "업로드 대기 목록을 열 수 없습니다: {}", fault.describe());
      return queue;
    }
    std::this_thread::sleep_for(kReadRetryPause);
  }
  auto items = parse_queue_file(text);
  if (!items) {
    set_aside(items.error());
    return queue;
  }
  queue.items_ = keep_items_with_uuids(std::move(*items));
  return queue;
}

IoResult<void> UploadQueue::save() const {
  std::string text = queue_file_text(items_);
  auto tmp = with_extension(path_, ".json.tmp");
  auto created = own_file::create_save_file(tmp);
  if (!created) return tl::unexpected(created.error());
  const int fd = created->get();
  if (auto written = write_all(fd, text); !written) return written;
  if (::fsync(fd) != 0) return tl::unexpected(last_error());
  if (::close(created->release()) != 0) return tl::unexpected(last_error());
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return tl::unexpected(last_error());
  // Make the rename itself durable; the new content is already in place, so a failure here
  // changes nothing for the caller.
  auto dir = path_.parent_path();
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// A known client_id keeps its place in the queue and a new one goes to the end. Appending can move
// the items in memory, so pointers from find() must not be used afterwards.
void UploadQueue::insert_or_replace(UploadItem item) {
  if (UploadItem* existing = find(item.client_id)) {
    *existing = std::move(item);
  } else {
    items_.push_back(std::move(item));
  }
}

IoResult<std::optional<UploadItem>> UploadQueue::remove(std::string_view client_id) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->client_id != client_id) continue;
    // Moved out first because erase() destroys the element or overwrites it with its successor.
    UploadItem removed = std::move(*it);
    items_.erase(it);
    // On a failed save the item is already gone from memory but still in the file, so a later
    // load() brings it back.
    if (auto saved = save(); !saved) return tl::unexpected(saved.error());
    return std::optional<UploadItem>(std::move(removed));
  }
  // An unknown client_id is no error: the result is empty and nothing is written.
  return std::optional<UploadItem>();
}

UploadItem* UploadQueue::find(std::string_view client_id) {
  for (UploadItem& item : items_) {
    if (item.client_id == client_id) return &item;
  }
  return nullptr;
}

}  // namespace quorvel::upload
