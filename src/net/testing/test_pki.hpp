#pragma once
// Test support: certificates made at test time with the openssl tool, and `openssl s_server`
// as a TLS peer on 127.0.0.1. Every process started here is stopped by its PID.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace quorvel::net::testing {

// Runs a program (argv[0] looked up in PATH) with its output discarded; returns its exit status,
// or -1 when it could not run.
int run_program(const std::vector<std::string>& argv);

// A test CA and server certificates it signed, written into `dir`:
//   ca            the test CA
//   server        ECDSA P-256, for "localhost" and 127.0.0.1
//   rsa_server    RSA 2048, for "localhost" and 127.0.0.1
//   rsa1024_server  RSA 1024 (too weak for OpenSSL's security level 2), as rsa_server
//   other_host    ECDSA P-256, for "other.invalid" only
//   wildcard      ECDSA P-256, for "*.quorvel.test"
//   partial_wildcard  ECDSA P-256, for "serv*.quorvel.test" (a wildcard inside a label)
// Each as NAME.pem (certificate) and NAME.key (private key).
struct TestPki {
  std::filesystem::path dir;

  static TestPki create(const std::filesystem::path& dir);
  std::filesystem::path cert(const std::string& name) const { return dir / (name + ".pem"); }
  std::filesystem::path key(const std::string& name) const { return dir / (name + ".key"); }
  std::string ca_pem() const;
};

// `openssl s_server` listening on a free port of 127.0.0.1 with the given extra arguments.
class TlsServer {
 public:
  static std::unique_ptr<TlsServer> start(const std::filesystem::path& log,
                                          const std::vector<std::string>& args);
  // A server on Node.js's own OpenSSL offering only `ciphers` in `version` ("TLSv1.2"), for
  // suites the machine's libssl may not have (DHE); it checks itself before it accepts.
  static std::unique_ptr<TlsServer> start_node(const std::filesystem::path& log,
                                               const std::filesystem::path& cert,
                                               const std::filesystem::path& key,
                                               const std::string& ciphers,
                                               const std::string& version);
  ~TlsServer();
  int port() const { return port_; }
  // What the server has written so far.
  std::string output() const;

 private:
  TlsServer() = default;
  static std::unique_ptr<TlsServer> launch(const std::filesystem::path& log,
                                           const std::vector<std::string>& argv);
  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_ = -1;
  std::filesystem::path log_;
};

using TempDir = test_support::TempDir;

}  // namespace quorvel::net::testing
