// The release manifest from an update endpoint: any text reads or gives a reason; one that
// reads offers an https package (the scheme in any case) and a version that orders equal to
// itself.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "update/release_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = parse_release_manifest(text);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }
  constexpr std::string_view kScheme = "https://";
  const std::string_view url = manifest->url;
  FUZZ_CHECK(url.size() >= kScheme.size() &&
             std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
             }));
  FUZZ_CHECK(!(manifest->version < manifest->version));
  return 0;
}
