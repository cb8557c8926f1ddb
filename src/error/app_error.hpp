#pragma once
// AppError is the one failure record the native side reports to the user: a code from a fixed
// list and a complete Korean message that the page shows unchanged. Errors are values: every
// fallible operation returns Result<T>.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace quorvel {

// The value of each code is its position; the order is part of the wire contract.
enum class ErrorCode : std::uint8_t {
  no_microphone,
  device_not_found,
  device_lost,
  device_busy,
  permission_denied,
  already_recording,
  not_recording,
  busy,
  invalid_argument,
  path_not_allowed,
  not_found,
  audio,
  io,
  network,
  server,
  unauthorized,
  screen,
};

inline constexpr int kErrorCodeCount = 17;

// The lower-case name by which the code is known outside the program ("code" of recording://error).
std::string_view wire_name(ErrorCode code);
// The CamelCase variant name used by the diagnostic form.
std::string_view diagnostic_name(ErrorCode code);

struct AppError {
  ErrorCode code;
  std::string message;

  // The display text: the message alone, without the code.
  const std::string& display() const { return message; }
  // `AppError { code: Io, message: "..." }`, with the message escaped as a string literal.
  std::string diagnostic() const;
  // The same record with one field a line, indented by four spaces.
  std::string diagnostic_multiline() const;

  friend bool operator==(const AppError&, const AppError&) = default;
};

template <class T>
using Result = tl::expected<T, AppError>;
using Status = tl::expected<void, AppError>;

inline tl::unexpected<AppError> fail(ErrorCode code, std::string message) {
  return tl::unexpected(AppError{code, std::move(message)});
}
inline tl::unexpected<AppError> fail(AppError error) { return tl::unexpected(std::move(error)); }

// "{} ({})": a complete message, one space, the cause in parentheses.
std::string with_cause(std::string_view message, std::string_view cause);

// Code io, message "{context} ({cause})".
AppError io_error(std::string_view context, std::string_view cause);
// Code audio, message "마이크를 열 수 없습니다. ({cause})".
AppError input_open_failed(std::string_view cause);
// Code already_recording with the fixed message of a second consultation recording.
AppError already_recording_error();
// "작업이 중단되었습니다: {description}", for blocking work that did not complete.
std::string interrupted_text(std::string_view description);

}  // namespace quorvel

template <>
struct fmt::formatter<quorvel::AppError> : fmt::formatter<std::string_view> {
  auto format(const quorvel::AppError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
