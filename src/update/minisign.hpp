#pragma once
// Checks minisign signatures: Ed25519 over the file itself (legacy algorithm "Ed") or over its
// BLAKE2b-512 digest (prehashed algorithm "ED", minisign's default), made by the key whose id the
// signature names, with the trusted comment covered by the second, global signature.
// Plain functions over bytes; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorvel::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key given as the Base64 encoding of a whole minisign public-key file (a comment
// line, then the key line), the form the configuration holds. The error says what is wrong.
tl::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view encoded_file);

// Reads the text of a minisign public-key file itself.
tl::expected<MinisignPublicKey, std::string> parse_public_key_file(std::string_view file_text);

// Checks `signature_file` (the text of a .minisig file: untrusted comment, signature, trusted
// comment, global signature) over `data`. Success means both signatures verify with `key`.
// On success the trusted comment (the text after "trusted comment: ") is returned.
tl::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                       std::string_view signature_file,
                                                       std::string_view data);

}  // namespace quorvel::update
