#pragma once
// The content security policy of the application's pages, and the header value the asset server
// sends with every HTML page. Plain data; any thread.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::shell {

struct ContentSecurityPolicy {
  // Directive name → its source list, in the order they are written.
  std::vector<std::pair<std::string, std::string>> directives;
  // Directives that keep their configured sources when script hashes are added.
  std::vector<std::string> not_extended;
};

// "name sources; name sources; ...". The hash sources are appended to "script-src" unless it is
// listed as not to be extended or absent.
std::string policy_header(const ContentSecurityPolicy& policy,
                          std::span<const std::string_view> script_hashes,
                          std::span<const std::string_view> page_hashes);

}  // namespace quorvel::shell
