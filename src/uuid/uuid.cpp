/*
 * Turns identifier text into one canonical spelling and makes new random identifiers in that same
 * spelling. parse_uuid picks the form by length alone, strips braces or prefix, and hands the rest
 * to read_digits, which checks and rewrites it in one pass. normalize_uuid adds trimming and an
 * error message on top. The version and variant digits are not examined, so any 128-bit value is
 * accepted when read.
 */
#include "uuid/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "text/white_space.hpp"

namespace quorvel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` with hyphens exactly where the canonical form has them, or none at all.
std::optional<std::string> read_digits(std::string_view digits, bool hyphenated) {
  // The length is the caller's duty, 32 bare or 36 hyphenated; a shorter run of digits would give
  // a shorter result, not a refusal.
  std::string out;
  out.reserve(36);
  std::size_t count = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      out.push_back('-');
      continue;
    }
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    out.push_back(kHex[v]);
    ++count;
    // Digits are counted here, not text positions: hyphens after the 8th, 12th, 16th and 20th
    // digit land at output positions 8, 13, 18 and 23.
    if (!hyphenated && (count == 8 || count == 12 || count == 16 || count == 20)) {
      out.push_back('-');
    }
  }
  return out;
}

// Only `a` is lowered, so `b` must already be lower-case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return read_digits(text, false);
    case 36:
      return read_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return read_digits(text.substr(1, 36), true);
    case 45:
      if (!equals_ignoring_ascii_case(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return read_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

Result<std::string> normalize_uuid(std::string_view text, std::string_view label) {
  if (auto id = parse_uuid(trim_white_space(text))) return *id;
  return fail(ErrorCode::invalid_argument, fmt::format("{} 형식이 올바르지 않습니다.", label));
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The call may deliver fewer bytes than asked, so each turn asks only for the part still
    // unfilled.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source is always there on supported systems; without it no
      // identifier can be trusted to be unique.
      std::fprintf(stderr, "getrandom failed: errno %d\n", errno);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  // Version and variant overwrite six random bits: 0xF7 in byte 6 becomes 0x47, and 0xFF in byte 8
  // becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace quorvel
