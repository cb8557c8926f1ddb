/*
 * Builds the fatal start-up texts by putting the shared lead before a reason, which for a set-up
 * error also carries advice chosen by what is known about the failure.
 */
#include "app/startup_messages.hpp"

#include <fmt/format.h>

namespace quorvel::app {

std::string startup_failure_message(std::string_view reason) {
  return std::string(kCannotStart) + std::string(reason);
}

std::string setup_failure_message(const AppError& error, const std::filesystem::path& folder) {
  // A known folder decides first, whatever the error code; the code matters only when the folder
  // is empty.
  if (!folder.empty()) {
    return startup_failure_message(fmt::format(
        "{} 폴더: {}. 그 자리에 폴더가 아닌 파일이 있는지, 그 폴더에 쓸 수 있는지(권한, 남은 "
        "공간) 확인한 뒤 다시 시작해 주세요.",
        error.message, folder.string()));
  }
  if (error.code == ErrorCode::network) {
    return startup_failure_message(fmt::format(
        "{} 잠시 뒤 다시 시작해 주세요. 되풀이되면 관리자에게 알려 주세요.", error.message));
  }
  // The data folder itself is unknown: no home folder to put it in.
  return startup_failure_message(fmt::format(
      "{} HOME(또는 XDG_DATA_HOME)을 사용자 폴더로 맞춘 뒤 다시 시작해 주세요.", error.message));
}

}  // namespace quorvel::app
