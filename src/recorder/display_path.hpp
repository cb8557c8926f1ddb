#pragma once
// The text form of a file path that the page receives. Every file path answered to the page
// passes through display_path.

#include <filesystem>
#include <string>

namespace quorvel::recorder {

// The path's bytes read as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD; a
// leading verbatim prefix "\\?\" is removed unless "UNC\" follows it (exact, case-sensitive).
// Never fails.
std::string display_path(const std::filesystem::path& path);

}  // namespace quorvel::recorder
