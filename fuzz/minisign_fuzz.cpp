// The signature reader: any text as a .minisig file (and as a public-key file) over a fixed
// package and key. Nothing forged verifies; a failure always says why.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A key nobody holds the secret of: no input may verify against it.
  MinisignPublicKey key;
  key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  key.key.fill(0x5a);
  const auto verified = verify_minisign(key, text, "quorvel package");
  FUZZ_CHECK(!verified.has_value());
  FUZZ_CHECK(!verified.error().empty());

  const auto file_key = parse_public_key_file(text);
  if (!file_key) FUZZ_CHECK(!file_key.error().empty());
  const auto encoded_key = parse_public_key(text);
  if (!encoded_key) FUZZ_CHECK(!encoded_key.error().empty());
  if (file_key) {
    // A key that reads checks signatures without crashing too.
    (void)verify_minisign(*file_key, text, "quorvel package");
  }
  return 0;
}
