/*
 * Reaches TlsConfig's private constructor through friendship, which std::make_shared could not do.
 */
#include "net/testing/tls_config_testing.hpp"

namespace quorvel::net::testing {

std::shared_ptr<const TlsConfig> TlsConfigAccess::make(std::string_view anchors_pem) {
  return std::shared_ptr<const TlsConfig>(new TlsConfig(anchors_pem));
}

}  // namespace quorvel::net::testing
