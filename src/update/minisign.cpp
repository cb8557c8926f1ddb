/*
 * Turns minisign text files into raw bytes and checks Ed25519 signatures over them with OpenSSL.
 * Both key parsers end in parse_public_key_file, one of them after undoing an outer Base64 layer,
 * and the key they return is what verify_minisign takes. A check runs in a fixed order: file
 * layout, signature line, algorithm, key id, signature over the data, then global signature over
 * the trusted comment. The first failure ends it with its own message, and nothing is kept between
 * calls.
 */
#include "update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

namespace quorvel::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Strict standard Base64 (with padding); none on any other character.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // From here on the text has at least four characters, so size() - 2 below cannot wrap around.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // '=' passes only in the last two places. Checking here matters because EVP_DecodeBlock itself
    // skips white space around the text.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || (c == '=' && i >= text.size() - 2);
    if (!ok) return std::nullopt;
  }
  // Refuses a group such as "ab=c", where a data character follows the padding.
  if (text[text.size() - 2] == '=' && text.back() != '=') return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. For "TQ==" it reports 3, and taking off the 2
  // pads leaves the single real byte.
  std::size_t padding = std::count(text.end() - 2, text.end(), '=');
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The views point into `text`, so they last only as long as its buffer. A final newline adds no
// empty line, but blank lines inside are kept: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// `signature` must point to at least 64 readable bytes. A failed setup counts as a signature that
// does not verify.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                    const std::uint8_t* message, std::size_t length) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL takes the message
  // for it in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Comparing with 1 matters: OpenSSL can also return a negative value for an error, which would
  // read as true.
  return EVP_DigestVerify(ctx.get(), signature, 64, message, length) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

tl::expected<MinisignPublicKey, std::string> parse_public_key_file(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return tl::unexpected(std::string("public key: not a minisign public-key file"));
  }
  auto raw = base64_decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which fixes the offsets 2 and 10 used
  // below.
  if (!raw || raw->size() != 42) {
    return tl::unexpected(std::string("public key: the key line is not a minisign key"));
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return tl::unexpected(std::string("public key: unsupported algorithm"));
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

tl::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view encoded_file) {
  auto file = base64_decode(encoded_file);
  if (!file) return tl::unexpected(std::string("public key: not Base64"));
  return parse_public_key_file(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

tl::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                       std::string_view signature_file,
                                                       std::string_view data) {
  auto lines = lines_of(signature_file);
  // The line count must be tested first, since lines up to index 3 are read later without another
  // check.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return tl::unexpected(std::string("signature: not a minisign signature file"));
  }
  auto sig = base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) {
    return tl::unexpected(std::string("signature: the signature line is malformed"));
  }
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    prehashed = false;
  } else {
    return tl::unexpected(std::string("signature: unsupported algorithm"));
  }
  // The id gives a clearer error for a wrong key; the signature check below is what proves the
  // match.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return tl::unexpected(std::string("signature: made by another key"));
  }
  const std::uint8_t* signature = sig->data() + 10;

  bool valid;
  if (prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return tl::unexpected(std::string("signature: BLAKE2b is not available"));
    valid = ed25519_verify(key.key, signature, digest->data(), digest->size());
  } else {
    valid = ed25519_verify(key.key, signature,
                           reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  if (!valid) return tl::unexpected(std::string("signature: the file does not match"));

  std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return tl::unexpected(std::string("signature: the global signature is malformed"));
  }
  // The global signature covers the 64 signature bytes followed by the comment text, without the
  // algorithm and key id. For the comment "quorvel 0.1.11" that is 64 + 14 = 78 bytes. This ties
  // the comment to this one signature.
  std::vector<std::uint8_t> covered(signature, signature + 64);
  covered.insert(covered.end(), trusted.begin(), trusted.end());
  if (!ed25519_verify(key.key, global->data(), covered.data(), covered.size())) {
    return tl::unexpected(std::string("signature: the trusted comment does not match"));
  }
  return std::string(trusted);
}

}  // namespace quorvel::update
