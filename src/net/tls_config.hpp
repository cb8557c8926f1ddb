#pragma once
// The one TLS client configuration of the process: TLS 1.3 and 1.2 only, a fixed list of cipher
// suites and key-exchange groups, server certificates checked against the roots built into the
// program and nothing else (never the system's store), no revocation lists, no client
// certificate.
//
// `tls_client_config()` builds it on first use (thread-safe) and returns the same immutable
// instance every time; it is shared by reference count across all threads without a lock.
//
// Users:
//   - OpenSSL directly: `new_ssl()` or SSL_new(native_context()); then `prepare_connection`.
//   - libcurl: from CURLOPT_SSL_CTX_FUNCTION call `apply_to(ssl_ctx)` on curl's context.
//   - Boost.Asio/Beast: `net/asio_tls_context.hpp`.
// Host name checking and SNI are per connection: `prepare_connection` does both; a connection
// set up without it accepts any valid certificate for any name.

#include <cstddef>
#include <memory>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_st;

namespace quorvel::net {

namespace testing {
class TlsConfigAccess;
}

class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Applies the protocol versions, suites, groups, peer verification and the trust store to an
  // OpenSSL context that someone else created (curl's, Asio's). Replaces whatever store the
  // context had. False when OpenSSL refuses a setting. Any thread.
  bool apply_to(ssl_ctx_st* ctx) const;

  // The shared, configured context. Read-only: never change its settings.
  ssl_ctx_st* native_context() const { return ctx_; }

  // The trust anchors, shared by every context this configuration configures.
  x509_store_st* trust_store() const { return store_; }

  // Number of trust anchors.
  std::size_t anchor_count() const { return anchor_count_; }

 private:
  friend class testing::TlsConfigAccess;
  friend std::shared_ptr<const TlsConfig> tls_client_config();
  // Builds a configuration trusting exactly the certificates of the PEM text. Suites whose
  // algorithms OpenSSL's provider lacks are left out and named in one warning. Aborts the process
  // (a fatal stop of start-up) when OpenSSL refuses a setting or no TLS 1.2 or no TLS 1.3 suite
  // is left: there is no way to go on without TLS.
  explicit TlsConfig(std::string_view anchors_pem);

  x509_store_st* store_ = nullptr;
  ssl_ctx_st* ctx_ = nullptr;
  std::size_t anchor_count_ = 0;
};

// The process-wide configuration with the built-in roots.
std::shared_ptr<const TlsConfig> tls_client_config();

// Sets SNI (for a DNS name) and the certificate name check (DNS name or IP address) of one
// client connection. False when OpenSSL refuses the name.
bool prepare_connection(ssl_st* ssl, std::string_view host);

// Number of built-in roots (for diagnostics and tests).
std::size_t builtin_root_count();

}  // namespace quorvel::net
