#pragma once
// Test support: a TLS configuration that trusts a given test CA in place of the built-in roots.
// Only test binaries link this; the application has no way to choose other roots.

#include <memory>
#include <string_view>

#include "net/tls_config.hpp"

namespace quorvel::net::testing {

class TlsConfigAccess {
 public:
  static std::shared_ptr<const TlsConfig> make(std::string_view anchors_pem);
};

// A configuration identical to the application's but trusting only the certificates in the PEM.
inline std::shared_ptr<const TlsConfig> tls_config_trusting(std::string_view anchors_pem) {
  return TlsConfigAccess::make(anchors_pem);
}

}  // namespace quorvel::net::testing
