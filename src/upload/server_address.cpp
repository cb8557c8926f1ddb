/*
 * Cuts a typed server address down to one normal form and builds the path of a recording from its
 * two identifiers.
 */
#include "upload/server_address.hpp"

#include <fmt/format.h>

#include "text/white_space.hpp"

namespace quorvel::upload {
namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> normalize_server_url(std::string_view text) {
  // Slashes go first, since "/api/v1/" would not match the suffix.
  std::string_view s = trim_trailing_slashes(trim_white_space(text));
  constexpr std::string_view kApi = "/api/v1";
  if (s.ends_with(kApi)) s.remove_suffix(kApi.size());
  s = trim_trailing_slashes(s);
  std::string_view host;
  if (s.starts_with("https://")) {
    host = s.substr(8);
  } else if (s.starts_with("http://")) {
    host = s.substr(7);
  } else {
    host = {};
  }
  if (host.empty() || contains_white_space(host)) {
    return fail(ErrorCode::invalid_argument,
                "서버 주소가 올바르지 않습니다. https://로 시작하는 주소를 설정에서 확인해 주세요.");
  }
  return std::string(s);
}

std::filesystem::path recording_path(const std::filesystem::path& data_dir,
                                     std::string_view encounter_id, std::string_view client_id) {
  return data_dir / "recordings" / fmt::format("rec_{}_{}.wav", encounter_id, client_id);
}

}  // namespace quorvel::upload
