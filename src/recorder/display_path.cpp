/*
 * Turns the raw bytes of a path into well-formed UTF-8 and then drops a leading verbatim prefix.
 * The bytes are mended first, so the prefix test and the cut work on the text that is returned.
 */
#include "recorder/display_path.hpp"

#include <string_view>

namespace quorvel::recorder {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Standard practice for ill-formed UTF-8: one U+FFFD per maximal subpart.
std::string lossy_utf8(std::string_view in_bytes) {
  std::string out;
  out.reserve(in_bytes.size());
  std::size_t i = 0;
  const std::size_t n = in_bytes.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(in_bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // The lead byte sets how many continuation bytes follow. The narrowed bounds shut out overlong
    // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (in(b0, 0xC2, 0xDF)) {
      need = 1;
    } else if (in(b0, 0xE0, 0xEF)) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (in(b0, 0xF0, 0xF4)) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // No sequence starts with this byte: a stray continuation, C0, C1, or F5 and above.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const auto b = static_cast<unsigned char>(in_bytes[j]);
      const bool ok = got == 0 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
      if (!ok) break;
      ++got;
      ++j;
    }
    if (got == need) {
      out.append(in_bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // A byte that broke the sequence is read again as a new lead: E2 82 78 gives one U+FFFD, then
    // "x". As j is at least i + 1, the loop always advances.
    i = j;
  }
  return out;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
  std::string text = lossy_utf8(path.native());
  constexpr std::string_view kVerbatim = "\\\\?\\";
  constexpr std::string_view kUnc = "UNC\\";
  const std::string_view view = text;
  if (view.starts_with(kVerbatim) && !view.substr(kVerbatim.size()).starts_with(kUnc)) {
    return text.substr(kVerbatim.size());
  }
  return text;
}

}  // namespace quorvel::recorder
