#pragma once
// The release manifest that the update endpoints serve ("/app/latest.json"): a JSON object
//   {"version": "0.1.11", "url": "https://.../quorvel", "signature": "<.minisig file text>"}
// Other keys are ignored. Plain values; any thread.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "update/version.hpp"

namespace quorvel::update {

struct ReleaseManifest {
  Version version;
  std::string url;        // the package (the new executable); always https
  std::string signature;  // the minisign signature file of the package, as text
};

// The error names the first problem found.
tl::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view json_text);

}  // namespace quorvel::update
