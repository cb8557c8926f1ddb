#pragma once
// Where the application keeps its files: the per-user data folder (XDG data home joined with the
// bundle identifier) with its subfolders, and the per-user configuration folder. Folders made
// here are private to the user (mode 0700): they hold patient recordings.
// Plain functions over the file system; any thread.

#include <array>
#include <filesystem>
#include <string_view>

#include "error/app_error.hpp"

namespace quorvel::data_folder {

// The subfolders, in the order they are created.
inline constexpr std::array<std::string_view, 3> kSubfolders = {"recordings", "clips", "captures"};

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (the home folder from the
// user database when HOME is not set). The error is the reason there is none.
tl::expected<std::filesystem::path, std::string> user_data_home();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
tl::expected<std::filesystem::path, std::string> user_config_home();
// $XDG_CACHE_HOME when absolute, else $HOME/.cache.
tl::expected<std::filesystem::path, std::string> user_cache_home();

// The application data folder: user_data_home() joined with `bundle_id`. Fails with code io and
// "앱 자료 폴더를 찾을 수 없습니다. ({reason})".
Result<std::filesystem::path> app_data_dir(std::string_view bundle_id);

// Creates the subfolders in order, each with its missing parents; the data folder and the
// subfolders are created with mode 0700, and existing ones are left as they are. The first
// folder that cannot be created fails with code io and "앱 자료 폴더를 만들 수 없습니다. ({os
// error})", and the ones after it are not tried; `failed`, when given, is then set to the folder
// that could not be made.
Status create_data_folders(const std::filesystem::path& data_dir,
                           std::filesystem::path* failed = nullptr);

}  // namespace quorvel::data_folder
