#include "capture/device_id.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quorvel::capture {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  constexpr std::array<char32_t, 9> kOthers = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                               0x2029, 0x202F, 0x205F, 0x3000};
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  for (char32_t w : kOthers) {
    if (c == w) return true;
  }
  return false;
}

// Decodes one well-formed UTF-8 sequence at `pos`; returns its length, or 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return 0;
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

// Length of the white-space sequence ending at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t c;
    if (decode_at(s, end - len, c) == len) return is_white_space(c) ? len : 0;
  }
  return 0;
}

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

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t len = decode_at(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

Result<DeviceChoice> parse_device_id(const std::optional<std::string>& device_id,
                                     std::string_view host) {
  if (!device_id) return DeviceChoice{};
  const std::string_view id = trim_white_space(*device_id);
  if (id.empty()) return DeviceChoice{};
  const std::size_t colon = id.find(':');
  if (colon == std::string_view::npos || !equals_ignoring_ascii_case(id.substr(0, colon), host)) {
    return tl::unexpected(device_not_found_error());
  }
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
