/*
 * Resolves the per-user base folders from the environment, falling back to the home folder, and
 * builds the private data tree on disk. Lookup failures travel up as plain text until app_data_dir
 * wraps them in an io error; folder creation produces io errors directly. Creation takes the data
 * folder from its caller and does no lookup itself.
 */
#include "data_folder/data_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorvel::data_folder {
namespace {

namespace fs = std::filesystem;

tl::expected<fs::path, std::string> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty or relative HOME is treated like an unset one and falls through to the user database.
  if (home != nullptr && home[0] == '/') return fs::path(home);
  // The strings of `entry` live in this buffer, so it must last until pw_dir has been copied into
  // a path.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are checked.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return tl::unexpected(std::string("the home folder is unknown"));
}

tl::expected<fs::path, std::string> xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // Relative values are invalid by the XDG rules and are ignored.
  if (value != nullptr && value[0] == '/') return fs::path(value);
  auto home = home_folder();
  if (!home) return tl::unexpected(home.error());
  // `fallback` must be relative: joining an absolute path would replace the home folder instead of
  // extending it.
  return *home / fallback;
}

// Creates one folder with mode 0700; an existing folder is fine.
Status make_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  // Saved at once, because later calls may change errno.
  int err = errno;
  // EEXIST also covers a plain file of that name. is_directory follows links, so a link to a
  // folder is accepted; anything else is reported as ENOTDIR.
  if (err == EEXIST) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return {};
    err = ENOTDIR;
  }
  return fail(io_error("앱 자료 폴더를 만들 수 없습니다.", std::strerror(err)));
}

}  // namespace

tl::expected<fs::path, std::string> user_data_home() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

tl::expected<fs::path, std::string> user_config_home() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

tl::expected<fs::path, std::string> user_cache_home() {
  return xdg_folder("XDG_CACHE_HOME", ".cache");
}

Result<fs::path> app_data_dir(std::string_view bundle_id) {
  auto base = user_data_home();
  if (!base) return fail(io_error("앱 자료 폴더를 찾을 수 없습니다.", base.error()));
  return *base / bundle_id;
}

Status create_data_folders(const fs::path& data_dir, fs::path* failed) {
  auto failed_at = [failed](const fs::path& folder, Status status) {
    if (failed) *failed = folder;
    return status;
  };
  for (auto name : kSubfolders) {
    // The XDG folders above the data folder get the system's usual modes.
    std::error_code ec;
    // Repeating this for each subfolder is harmless, as existing folders are no error. It must
    // come first: mkdir makes one level only and fails when the parent is missing.
    fs::create_directories(data_dir.parent_path(), ec);
    if (ec) {
      return failed_at(data_dir.parent_path(),
                       fail(io_error("앱 자료 폴더를 만들 수 없습니다.", ec.message())));
    }
    if (auto made = make_private_folder(data_dir); !made) return failed_at(data_dir, made);
    if (auto made = make_private_folder(data_dir / name); !made) {
      return failed_at(data_dir / name, made);
    }
  }
  return {};
}

}  // namespace quorvel::data_folder
