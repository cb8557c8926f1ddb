#pragma once
// The argument records of the commands and the one reader that fills them from a call's payload.
// The payload is the record itself: a JSON object read by key (snake_case name or camelCase
// alias; other keys ignored), or a JSON array read by position in the declared field order. Pure
// functions; any thread.
//
// Every failure is the call's complete rejection text, "명령 인자가 올바르지 않습니다. ({})" with
// the reader's reason inside: "invalid type: {found}, expected {what}", "duplicate field `{}`",
// "missing field `{}`", "invalid length {n}, expected {what}", or "JSON 객체가 아닙니다" for raw
// bytes.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "shell/command_call.hpp"

namespace quorvel {

// The record of commands that read no arguments: any payload, even raw bytes, reads as NoArgs.
struct NoArgs {};

struct DeviceArgs {
  std::optional<std::string> device_id;  // none: the default microphone
};

struct RecordingStartArgs {
  std::string encounter_id;
  std::optional<std::string> device_id;
  std::string server_url;
  std::string token;
};

struct ServerArgs {
  std::string server_url;
  std::string token;
};

struct ClientArgs {
  std::string client_id;
};

struct FileArgs {
  std::string file_path;
};

struct TextArgs {
  std::string text;
};

struct OnTopArgs {
  bool on;
};

struct SavedLogin {
  std::string username;
  std::string password;
};

// A rectangle chosen in the overlay page's coordinates.
struct Selection {
  double x0, y0, x1, y1;
  double viewport_width, viewport_height;
};

struct FinishArgs {
  std::optional<Selection> selection;  // none: cancel
};

template <class Args>
using ArgsResult = tl::expected<Args, std::string>;

// Defined for each record above.
template <class Args>
ArgsResult<Args> read_args(const shell::Payload& payload);
template <>
ArgsResult<NoArgs> read_args<NoArgs>(const shell::Payload& payload);
template <>
ArgsResult<DeviceArgs> read_args<DeviceArgs>(const shell::Payload& payload);
template <>
ArgsResult<RecordingStartArgs> read_args<RecordingStartArgs>(const shell::Payload& payload);
template <>
ArgsResult<ServerArgs> read_args<ServerArgs>(const shell::Payload& payload);
template <>
ArgsResult<ClientArgs> read_args<ClientArgs>(const shell::Payload& payload);
template <>
ArgsResult<FileArgs> read_args<FileArgs>(const shell::Payload& payload);
template <>
ArgsResult<TextArgs> read_args<TextArgs>(const shell::Payload& payload);
template <>
ArgsResult<OnTopArgs> read_args<OnTopArgs>(const shell::Payload& payload);
template <>
ArgsResult<SavedLogin> read_args<SavedLogin>(const shell::Payload& payload);
template <>
ArgsResult<FinishArgs> read_args<FinishArgs>(const shell::Payload& payload);

inline ArgsResult<DeviceArgs> read_device_args(const shell::Payload& payload) {
  return read_args<DeviceArgs>(payload);
}

}  // namespace quorvel
