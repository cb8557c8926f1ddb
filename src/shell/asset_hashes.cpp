/*
 * Cuts the inline scripts out of an HTML page and turns a script's text into the hash source that
 * a content security policy lists. The two steps are independent: a text found by inline_scripts
 * can be passed to script_hash_source as it is. The texts are views into the caller's page, which
 * must outlive them.
 */
#include "shell/asset_hashes.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include <openssl/evp.h>

namespace quorvel::shell {
namespace {

std::size_t find_case_insensitive(std::string_view text, std::string_view needle,
                                  std::size_t from) {
  auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())),
                        text.end(), needle.begin(), needle.end(), [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                        });
  return it == text.end() ? std::string_view::npos
                          : static_cast<std::size_t>(it - text.begin());
}

}  // namespace

std::string script_hash_source(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "a\r\nb" is hashed as the three characters "a\nb", matching the line ends a browser has
    // after parsing the page.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(normalized.data(), normalized.size(), digest, &digest_size, EVP_sha256(), nullptr);
  // Room for the largest digest: 64 bytes give 4 * 22 + 1 = 89. SHA-256 uses 44 of these plus the
  // NUL, which the returned size leaves out.
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int base64_size = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), base64_size) + "'";
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  // The leading \s keeps data-src from counting as src.
  static const std::regex kSrcAttribute(R"(\ssrc\s*=)", std::regex::icase);
  std::vector<std::string_view> scripts;
  std::size_t pos = 0;
  while ((pos = find_case_insensitive(html, "<script", pos)) != std::string_view::npos) {
    const std::size_t tag_end = html.find('>', pos);
    if (tag_end == std::string_view::npos) break;
    const std::string tag(html.substr(pos, tag_end - pos));
    const std::size_t close = find_case_insensitive(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) break;
    if (!std::regex_search(tag, kSrcAttribute)) {
      scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    // Resuming at the closing tag keeps a "<script" inside the script's text from starting another
    // element.
    pos = close + 1;
  }
  return scripts;
}

}  // namespace quorvel::shell
