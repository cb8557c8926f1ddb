/*
 * Turns failures of the audio layer into the user's messages, along three paths: opening a stream,
 * listing devices and a stream already running. Opening goes by the kind first and by the text
 * second, listing goes by the kind alone, and a running stream reports either a refused permission
 * or a lost device. The text also travels on, into the log or the message of a failed open, which
 * is why with_text fills in a description when the layer gave none.
 */
#include "capture/input_error.hpp"

#include "capture/device_id.hpp"
#include "log/log.hpp"

namespace quorvel::capture {
namespace {

// Changes ASCII letters only, so the bytes of UTF-8 text in other scripts pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view standard_description(AudioErrorKind kind) {
  // There is no default case, so a compiler can warn about an enumerator left out here. The return
  // after the switch covers a value that matches none of them.
  switch (kind) {
    case AudioErrorKind::device_busy:
      return "The requested device is temporarily busy. Another application or stream may be "
             "using it.";
    case AudioErrorKind::route_changed:
      return "The audio route changed. The stream was automatically rerouted to a different "
             "device.";
    case AudioErrorKind::device_not_available:
      return "The requested audio device is not available. It may have been disconnected.";
    case AudioErrorKind::host_unavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be "
             "installed or running.";
    case AudioErrorKind::invalid_input: return "Invalid input or argument.";
    case AudioErrorKind::permission_denied:
      return "Permission denied. Grant the required access and retry.";
    case AudioErrorKind::realtime_refused:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to "
             "increased latency or glitches under load.";
    case AudioErrorKind::resource_limit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case AudioErrorKind::stream_invalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case AudioErrorKind::config_unsupported:
      return "The requested stream configuration is not supported by the device.";
    case AudioErrorKind::operation_unsupported: return "The requested operation is not supported.";
    case AudioErrorKind::xrun: return "A buffer underrun or overrun occurred.";
    case AudioErrorKind::unclassified: return "The audio backend returned an unclassified error.";
    case AudioErrorKind::other: return "An error occurred.";
  }
  return "An error occurred.";
}

AudioLayerError AudioLayerError::of_kind(AudioErrorKind kind) {
  return AudioLayerError{kind, std::string(standard_description(kind))};
}

AudioLayerError AudioLayerError::with_text(AudioErrorKind kind, std::string text) {
  if (text.empty()) return of_kind(kind);
  return AudioLayerError{kind, std::move(text)};
}

bool is_warning_kind(AudioErrorKind kind) {
  return kind == AudioErrorKind::route_changed || kind == AudioErrorKind::realtime_refused ||
         kind == AudioErrorKind::xrun;
}

bool is_access_denied(const AudioLayerError& error) {
  const std::string_view text = error.text;
  if (text.empty()) return false;
  // The closing parenthesis keeps longer codes out: "(os error 5)" matches, "(os error 53)" does
  // not.
  if (text.find("os error 5)") != std::string_view::npos ||
      text.find("-2147024891") != std::string_view::npos) {
    return true;
  }
  const std::string lower = ascii_lower(text);
  // Searching for the digits without their prefix accepts "0x80070005" and "0X80070005" alike.
  return lower.find("80070005") != std::string::npos ||
         lower.find("access is denied") != std::string::npos;
}

AppError permission_denied_error() {
  return AppError{ErrorCode::permission_denied,
                  fmt::format("마이크 사용 권한이 없습니다. {}",
                              "Windows 설정 > 개인 정보 및 보안 > 마이크에서 데스크톱 앱의 "
                              "마이크 사용을 허용해 주세요.")};
}

AppError device_lost_error() {
  return AppError{ErrorCode::device_lost,
                  "녹음 중에 마이크 연결이 끊겼습니다. 지금까지 녹음한 내용은 저장되어 있습니다. "
                  "마이크를 다시 연결하면 이어서 녹음합니다."};
}

AppError device_busy_error() {
  return AppError{ErrorCode::device_busy,
                  "다른 프로그램이 마이크를 쓰고 있어 열 수 없습니다. 그 프로그램을 닫고 다시 "
                  "시도해 주세요."};
}

// A kind with its own case wins over the text: device_busy with "Access is denied. (os error 5)"
// stays device_busy. The remaining kinds are searched for an access refusal and otherwise become
// input_open_failed with the layer's text. That includes xrun, which a running stream would only
// warn about.
AppError map_input_error(AudioLayerError error) {
  switch (error.kind) {
    case AudioErrorKind::device_busy: return device_busy_error();
    case AudioErrorKind::device_not_available:
      return device_not_found_error();
    case AudioErrorKind::host_unavailable: return no_microphone_error();
    case AudioErrorKind::permission_denied: return permission_denied_error();
    default: break;
  }
  if (is_access_denied(error)) return permission_denied_error();
  return input_open_failed(error.text);
}

// The text does not affect the choice here: kind other with "access is denied" gives
// input_open_failed, where map_input_error would give permission_denied.
AppError map_list_error(AudioLayerError error) {
  if (error.kind == AudioErrorKind::permission_denied) return permission_denied_error();
  return input_open_failed(error.text);
}

void report_input_error(const InputSink& sink, const AudioLayerError& error) {
  // Tested before the text is looked at, so a warning never raises an event, whatever its wording.
  if (is_warning_kind(error.kind)) {
    log::warn(log::kCapture, "입력 스트림 경고: {}", error.text);
    return;
  }
  log::error(log::kCapture, "입력 스트림 오류: {}", error.text);
  // Unlike in map_input_error, the text is checked for every kind that gets here, and the kinds
  // lose their own messages: device_busy with the text "busy" reaches the sink as device_lost.
  const bool denied = error.kind == AudioErrorKind::permission_denied || is_access_denied(error);
  sink(input::Error{denied ? permission_denied_error() : device_lost_error()});
}

}  // namespace quorvel::capture
