#include "net/tls_config.hpp"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace quorvel::net {

extern const std::size_t kBuiltinRootCount;
extern const std::string_view kBuiltinRootsPem;

namespace {

constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// The suites above as OpenSSL names them once applied, in their order.
constexpr std::string_view kTls13Names[] = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                            "TLS_CHACHA20_POLY1305_SHA256"};
constexpr std::string_view kTls12Names[] = {
    "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
    "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES256-GCM-SHA384",
    "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-RSA-CHACHA20-POLY1305"};
// OpenSSL's own defaults for what is not fixed above, set explicitly: a system configuration
// (openssl.cnf's system_default section) applies to every new context and could otherwise cut
// the signature algorithms or raise the security level, and servers would be refused on one
// machine and accepted on the next.
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:rsa_pss_pss_sha256:"
    "rsa_pss_pss_sha384:rsa_pss_pss_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA224:RSA+SHA224:DSA+SHA224:"
    "DSA+SHA256:DSA+SHA384:DSA+SHA512";
constexpr int kSecurityLevel = 2;  // Debian's built-in level

// A fatal stop of start-up: without TLS the program can neither upload nor stream.
[[noreturn]] void fatal(const std::string& what) {
  // One write, as the start-up's other fatal stops, so the line is whole while other threads log.
  const std::string line = "Quorvel를 시작하지 못했습니다: TLS 설정: " + what + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

// The OpenSSL configuration file this process reads: OPENSSL_CONF, else the system's.
std::string config_file() {
  char* path = CONF_get1_default_config_file();
  std::string out = path ? path : "?";
  OPENSSL_free(path);
  return out;
}

// A refusal of OpenSSL's names its reason and the configuration file in use: the settings made
// here override the file's TLS settings (its system_default section), but not which algorithms
// its providers make available.
[[noreturn]] void fatal_openssl(const std::string& what) {
  char reason[256] = "no OpenSSL error";
  if (unsigned long code = ERR_peek_last_error()) ERR_error_string_n(code, reason, sizeof reason);
  fatal(what + " (" + reason + "; OpenSSL configuration " + config_file() + ")");
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view name : names) out += std::string(out.empty() ? "" : ", ") += name;
  return out;
}

}  // namespace

TlsConfig::TlsConfig(std::string_view anchors_pem) {
  OPENSSL_init_ssl(0, nullptr);
  store_ = X509_STORE_new();
  if (!store_) fatal("no trust store");
  BIO* bio = BIO_new_mem_buf(anchors_pem.data(), static_cast<int>(anchors_pem.size()));
  if (!bio) fatal("no memory");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store_, cert) != 1) fatal("cannot add a trust anchor");
    X509_free(cert);
    ++anchor_count_;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (anchor_count_ == 0) fatal("no trust anchors");

  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) fatal_openssl("no TLS context");
  if (!apply_to(ctx_)) fatal_openssl("the provider does not support the default TLS versions");

  // A provider that lacks an algorithm (a FIPS one has no ChaCha20) leaves its suites out without
  // an error. The others serve as well; only a version without any suite left cannot be offered.
  std::vector<std::string_view> offered;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx_);
  for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    offered.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  auto is_offered = [&](std::string_view name) {
    return std::find(offered.begin(), offered.end(), name) != offered.end();
  };
  std::vector<std::string_view> missing;
  for (std::string_view name : kTls13Names) {
    if (!is_offered(name)) missing.push_back(name);
  }
  const bool tls13_left = missing.size() < std::size(kTls13Names);
  for (std::string_view name : kTls12Names) {
    if (!is_offered(name)) missing.push_back(name);
  }
  const bool tls12_left = std::any_of(std::begin(kTls12Names), std::end(kTls12Names), is_offered);
  if (!tls13_left || !tls12_left) {
    fatal("OpenSSL offers no " + std::string(tls13_left ? "TLS 1.2" : "TLS 1.3") +
          " cipher suite of " + joined(missing) + " (OpenSSL configuration " + config_file() + ")");
  }
  if (!missing.empty()) {
    log::warn(log::kNet, "OpenSSL이 제공하지 않는 암호 방식은 빼고 연결합니다: {}",
              joined(missing));
  }
}

TlsConfig::~TlsConfig() {
  // Contexts set up by apply_to hold their own reference to the store, so they keep it after this
  // object is gone.
  SSL_CTX_free(ctx_);
  X509_STORE_free(store_);
}

bool TlsConfig::apply_to(ssl_ctx_st* ctx) const {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) return false;
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) return false;
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) return false;
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return false;
  if (SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms) != 1) return false;
  SSL_CTX_set_security_level(ctx, kSecurityLevel);
  // Replaces any store the context had, with whatever default paths were loaded into it.
  SSL_CTX_set1_cert_store(ctx, store_);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // No client certificate is ever offered, even if a server asks.
  SSL_CTX_set_client_cert_cb(ctx, nullptr);
  return true;
}

std::shared_ptr<const TlsConfig> tls_client_config() {
  static const std::shared_ptr<const TlsConfig> config(new TlsConfig(kBuiltinRootsPem));
  return config;
}

bool prepare_connection(ssl_st* ssl, std::string_view host_view) {
  std::string host(host_view);
  // Bracketed IPv6 literals come without brackets in certificates.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // For "[::1]", 5 characters long, substr(1, 3) gives "::1".
    host = host.substr(1, host.size() - 2);
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return true;  // no SNI for IPs
  ERR_clear_error();
  if (SSL_set1_host(ssl, host.c_str()) != 1) return false;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

std::size_t builtin_root_count() { return kBuiltinRootCount; }

}  // namespace quorvel::net
