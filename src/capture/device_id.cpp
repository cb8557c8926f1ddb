/*
 * Joins host and endpoint into one identifier and splits it again at the first colon, so an
 * endpoint that itself holds colons survives the round trip.
 */
#include "capture/device_id.hpp"

#include <fmt/format.h>

#include "text/white_space.hpp"

namespace quorvel::capture {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string device_identifier(std::string_view host, std::string_view endpoint) {
  return fmt::format("{}:{}", host, endpoint);
}

Result<DeviceChoice> parse_device_id(const std::optional<std::string>& device_id,
                                     std::string_view host) {
  if (!device_id) return DeviceChoice{};
  const std::string_view id = trim_white_space(*device_id);
  if (id.empty()) return DeviceChoice{};
  const std::size_t colon = id.find(':');
  // The missing colon needs its own test: with npos, substr would return the whole text, and a
  // bare "pulse" would pass as host and endpoint alike.
  if (colon == std::string_view::npos || !equals_ignoring_ascii_case(id.substr(0, colon), host)) {
    return tl::unexpected(device_not_found_error());
  }
  // Copied, because id only views the caller's string. "pulse:" gives an endpoint that is present
  // but empty, which is not the default device.
  return DeviceChoice{std::string(id.substr(colon + 1))};
}

AppError device_not_found_error() {
  return AppError{ErrorCode::device_not_found,
                  "선택한 마이크를 찾을 수 없습니다. 설정에서 마이크를 다시 선택해 주세요."};
}

AppError no_microphone_error() {
  return AppError{ErrorCode::no_microphone,
                  "마이크를 찾을 수 없습니다. 마이크가 연결되어 있는지 확인해 주세요."};
}

}  // namespace quorvel::capture
