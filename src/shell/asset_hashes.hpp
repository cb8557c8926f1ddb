#pragma once
// Content-security-policy hash sources of scripts, as the asset generator computes them at build
// time. Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

// "'sha256-" + Base64 of the SHA-256 digest of `text` with every CR LF counted as one LF + "'".
std::string script_hash_source(std::string_view text);

// The texts of the inline script elements of an HTML page (those without a src attribute): the
// characters between the opening tag and "</script", in document order.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace quorvel::shell
