/*
 * Maps error codes to their two fixed spellings and builds the error records and message texts
 * that callers share. Both name tables are indexed by the numeric value of a code, so their order
 * must match the enum. The diagnostic forms combine a name from the second table with the escaped
 * message.
 */
#include "error/app_error.hpp"

#include <array>

namespace quorvel {
namespace {

// Entry 2 is "device_lost" because that code has the value 2. A forgotten entry at the end still
// compiles and leaves an empty name, so a new code needs the count raised and a line in both
// tables.
constexpr std::array<std::string_view, kErrorCodeCount> kWireNames = {
    "no_microphone", "device_not_found",  "device_lost",      "device_busy",
    "permission_denied", "already_recording", "not_recording", "busy",
    "invalid_argument", "path_not_allowed", "not_found",       "audio",
    "io",               "network",          "server",          "unauthorized",
    "screen",
};

constexpr std::array<std::string_view, kErrorCodeCount> kDiagnosticNames = {
    "NoMicrophone",    "DeviceNotFound",   "DeviceLost",   "DeviceBusy",
    "PermissionDenied", "AlreadyRecording", "NotRecording", "Busy",
    "InvalidArgument", "PathNotAllowed",   "NotFound",     "Audio",
    "Io",              "Network",          "Server",       "Unauthorized",
    "Screen",
};

// Escapes like a string literal in diagnostics: quotes, backslashes and control characters.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so the bytes of Korean UTF-8 text stay above 0x7f and are copied unchanged; as
  // negative values they would pass the test for control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// at() throws std::out_of_range for a value such as 17 instead of reading past the table.
std::string_view wire_name(ErrorCode code) { return kWireNames.at(static_cast<std::size_t>(code)); }

std::string_view diagnostic_name(ErrorCode code) {
  return kDiagnosticNames.at(static_cast<std::size_t>(code));
}

std::string AppError::diagnostic() const {
  return fmt::format("AppError {{ code: {}, message: {} }}", diagnostic_name(code), quoted(message));
}

std::string AppError::diagnostic_multiline() const {
  return fmt::format("AppError {{\n    code: {},\n    message: {},\n}}", diagnostic_name(code),
                     quoted(message));
}

std::string with_cause(std::string_view message, std::string_view cause) {
  return fmt::format("{} ({})", message, cause);
}

AppError io_error(std::string_view context, std::string_view cause) {
  return AppError{ErrorCode::io, with_cause(context, cause)};
}

AppError input_open_failed(std::string_view cause) {
  return AppError{ErrorCode::audio, with_cause("마이크를 열 수 없습니다.", cause)};
}

AppError already_recording_error() {
  return AppError{ErrorCode::already_recording,
                  "이미 녹음 중입니다. 진행 중인 녹음을 먼저 끝내 주세요."};
}

std::string interrupted_text(std::string_view description) {
  return fmt::format("작업이 중단되었습니다: {}", description);
}

}  // namespace quorvel
