#pragma once
// Test support only: a test binary that links this gets its own EVP_CIPHER_fetch, which finds
// nothing for the ciphers a HiddenCiphers names while it is alive, as with a provider that lacks
// them (a FIPS provider has no ChaCha20), and passes every other fetch on to OpenSSL.

#include <string>
#include <vector>

namespace quorvel::net::testing {

// OpenSSL's short names, as libssl fetches them: "ChaCha20-Poly1305", "id-aes128-GCM",
// "id-aes256-GCM". One at a time; only contexts created while it is alive lack the ciphers.
class HiddenCiphers {
 public:
  explicit HiddenCiphers(std::vector<std::string> names);
  ~HiddenCiphers();
  HiddenCiphers(const HiddenCiphers&) = delete;
  HiddenCiphers& operator=(const HiddenCiphers&) = delete;
};

}  // namespace quorvel::net::testing
