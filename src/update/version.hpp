#pragma once
// Release versions in the semantic-versioning form MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], compared
// by the semantic-versioning precedence rules, never as text ("0.1.10" is newer than "0.1.9").
// Plain values; any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> prerelease;
  // Build metadata: kept for display, ignored by comparison.
  std::string build;

  // None when `text` is not a semantic version (no leading "v", no leading zeros, no spaces).
  static std::optional<Version> parse(std::string_view text);

  std::string to_string() const;

  // Precedence; build metadata plays no part.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace quorvel::update
