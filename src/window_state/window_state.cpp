/*
 * Turns window geometry into JSON text and back, moves that text to and from disk, and decides
 * what of a saved geometry to apply. A load reads the file under a size limit and hands the text
 * to the parser, which drops unusable entries one at a time. A save serializes, then writes, syncs
 * and renames a temporary file, in that order. The label filter runs on both paths, and
 * plan_restore touches no file.
 */
#include "window_state/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "own_file/own_file.hpp"

namespace quorvel::window_state {
namespace {

namespace fs = std::filesystem;

// Larger than any screen; a bigger value is a broken file, not a window.
constexpr int kMaxExtent = 1 << 16;
// Far above the state of the few windows the program saves.
constexpr std::uint64_t kMaxFileSize = 1024 * 1024;

// Returns false and leaves `out` alone for a missing key, a number written as 10.0, or a value
// outside -65536 to 65536. The range is checked before the value is narrowed to int.
bool read_int(const nlohmann::json& o, const char* key, int& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  auto v = it->get<long long>();
  if (v < -kMaxExtent || v > kMaxExtent) return false;
  out = static_cast<int>(v);
  return true;
}

// A missing or non-boolean value keeps the default already in `out`, so an entry without "visible"
// counts as visible.
void read_bool(const nlohmann::json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it != o.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

bool is_saved_window(std::string_view label) { return !label.starts_with("capture-overlay-"); }

WindowStates parse_window_states(std::string_view json_text) {
  WindowStates states;
  // The last argument turns exceptions off: broken or empty text gives a discarded value, tested
  // on the next line.
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return states;
  for (const auto& [label, o] : doc.items()) {
    if (!o.is_object() || !is_saved_window(label)) continue;
    WindowGeometry g;
    // All four numbers are required, and a bad one drops this window only. A zero or negative size
    // passes here and is sorted out by plan_restore.
    if (!read_int(o, "x", g.x) || !read_int(o, "y", g.y) || !read_int(o, "width", g.width) ||
        !read_int(o, "height", g.height)) {
      continue;
    }
    read_bool(o, "maximized", g.maximized);
    read_bool(o, "visible", g.visible);
    read_bool(o, "decorated", g.decorated);
    read_bool(o, "fullscreen", g.fullscreen);
    states.emplace(label, g);
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [label, g] : states) {
    if (!is_saved_window(label)) continue;
    doc[label] = {{"x", g.x},
                  {"y", g.y},
                  {"width", g.width},
                  {"height", g.height},
                  {"maximized", g.maximized},
                  {"visible", g.visible},
                  {"decorated", g.decorated},
                  {"fullscreen", g.fullscreen}};
  }
  // By default dump throws on a label that is not valid UTF-8; `replace` writes U+FFFD instead.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

fs::path state_file(const fs::path& config_folder) { return config_folder / kStateFileName; }

WindowStates load_window_states(const fs::path& file) {
  // Like a file that is no JSON, anything that is not a state file of this size (a FIFO, a link,
  // a huge file) restores nothing and is replaced by the next save.
  auto text = own_file::read_regular_file(file, kMaxFileSize);
  if (!text) return {};
  return parse_window_states(*text);
}

tl::expected<void, std::string> save_window_states(const fs::path& file,
                                                   const WindowStates& states) {
  auto folder = file.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    // The parents get the default mode and only the last folder gets 0700. An error here is not
    // looked at, because the mkdir below then fails and supplies the reason.
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::unexpected(fmt::format("cannot create {} ({})", folder.string(),
                                        std::strerror(errno)));
    }
  }
  std::string text = serialize_window_states(states);
  auto temp = file;
  temp += ".tmp";
  auto created = own_file::create_save_file(temp);
  if (!created) {
    return tl::unexpected(fmt::format("cannot create {} ({})", temp.string(),
                                      created.error().message()));
  }
  const int fd = created->release();
  std::string_view rest = text;
  bool ok = true;
  while (ok && !rest.empty()) {
    // write may take only part of the text, so the loop goes on with the rest; a result of 0
    // counts as failure.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  int err = errno;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  if (!ok) err = errno;
  // A close error counts only when nothing failed earlier, so the first reason is the one
  // reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return tl::unexpected(fmt::format("cannot write {} ({})", file.string(), std::strerror(err)));
  }
  return {};
}

RestorePlan plan_restore(const WindowGeometry& saved, const std::vector<MonitorArea>& monitors) {
  RestorePlan plan;
  if (saved.width > 0 && saved.height > 0) plan.size = std::pair{saved.width, saved.height};
  for (const auto& m : monitors) {
    // Only the window's top-left corner is tested, and the far edges are outside: on a monitor at
    // x 0 with width 1920, 1919 matches and 1920 does not.
    if (saved.x >= m.x && saved.x < m.x + m.width && saved.y >= m.y && saved.y < m.y + m.height) {
      plan.position = std::pair{saved.x, saved.y};
      break;
    }
  }
  plan.maximized = saved.maximized;
  plan.fullscreen = saved.fullscreen;
  plan.decorated = saved.decorated;
  return plan;
}

}  // namespace quorvel::window_state
