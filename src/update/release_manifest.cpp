/*
 * Turns the manifest's JSON text into typed values, checking version, then address, then
 * signature, and stopping at the first problem. The signature is only required to be a text here;
 * its format is not examined.
 */
#include "update/release_manifest.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::update {
namespace {

tl::expected<std::string, std::string> text_field(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) {
    return tl::unexpected(std::string("manifest: \"") + key + "\" is missing or not a text");
  }
  return it->get<std::string>();
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

tl::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view json_text) {
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next check
  // turns into an error.
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return tl::unexpected(std::string("manifest: not a JSON object"));
  }
  auto version_text = text_field(doc, "version");
  if (!version_text) return tl::unexpected(version_text.error());
  auto version = Version::parse(*version_text);
  if (!version) return tl::unexpected("manifest: \"" + *version_text + "\" is not a version");
  auto url = text_field(doc, "url");
  if (!url) return tl::unexpected(url.error());
  if (!starts_with_https(*url)) {
    return tl::unexpected(std::string("manifest: the package address is not https"));
  }
  auto signature = text_field(doc, "signature");
  if (!signature) return tl::unexpected(signature.error());
  return ReleaseManifest{std::move(*version), std::move(*url), std::move(*signature)};
}

}  // namespace quorvel::update
