/*
 * Joins the directives in their configured order and adds the script hashes, those of the files
 * before those of the page.
 */
#include "shell/content_security_policy.hpp"

#include <algorithm>

namespace quorvel::shell {

std::string policy_header(const ContentSecurityPolicy& policy,
                          std::span<const std::string_view> script_hashes,
                          std::span<const std::string_view> page_hashes) {
  const bool extend_scripts =
      std::find(policy.not_extended.begin(), policy.not_extended.end(), "script-src") ==
      policy.not_extended.end();
  std::string header;
  for (const auto& [name, sources] : policy.directives) {
    if (!header.empty()) header += "; ";
    header += name;
    header += ' ';
    header += sources;
    if (name == "script-src" && extend_scripts) {
      // Each hash brings its own quotes, so "'self'" with one hash becomes "script-src 'self'
      // 'sha256-...'".
      for (auto hash : script_hashes) (header += ' ') += hash;
      for (auto hash : page_hashes) (header += ' ') += hash;
    }
  }
  return header;
}

}  // namespace quorvel::shell
