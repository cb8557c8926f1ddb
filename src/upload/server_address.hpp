#pragma once
// The server address the user typed, in its one normal form, and the file name of a
// consultation recording. Pure; any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quorvel::upload {

// Trims Unicode white space, drops trailing "/", one trailing "/api/v1" and trailing "/" again;
// requires "https://" or "http://" (exact case) and a non-empty rest without white space.
// Returns the cleaned address with its scheme, else invalid_argument
// "서버 주소가 올바르지 않습니다. https://로 시작하는 주소를 설정에서 확인해 주세요.".
Result<std::string> normalize_server_url(std::string_view text);

// data_dir/recordings/rec_{encounter_id}_{client_id}.wav. Touches no file.
std::filesystem::path recording_path(const std::filesystem::path& data_dir,
                                     std::string_view encounter_id, std::string_view client_id);

}  // namespace quorvel::upload
