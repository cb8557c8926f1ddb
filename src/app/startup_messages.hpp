#pragma once
// The texts of the fatal stops of start-up: what failed, where, and what the user can do.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quorvel::app {

// The lead of every fatal stop of start-up.
inline constexpr std::string_view kCannotStart = "Quorvel를 시작하지 못했습니다: ";

// `reason`, after the lead.
std::string startup_failure_message(std::string_view reason);

// The set-up step's error; `folder` is the folder it concerns, or empty.
std::string setup_failure_message(const AppError& error, const std::filesystem::path& folder);

}  // namespace quorvel::app
