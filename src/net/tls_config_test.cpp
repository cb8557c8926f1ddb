/*
 * Checks the client TLS configuration against real servers on the loopback address and, where a
 * server cannot show the difference, by reading the context's suites, the trust store or the log.
 * The fixture makes one set of certificates for its tests; a test starts a server with one of
 * them, and handshake() connects through prepare_connection and reports the outcome. Tests of the
 * configuration's own behaviour trust the test CA, while those of the process-wide instance expect
 * that CA to be refused. The death tests cover start-up stops in a separate process, because the
 * process-wide configuration is built only once.
 */
#include "net/tls_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "log/log.hpp"
#include "net/asio_tls_context.hpp"
#include "net/testing/hidden_ciphers.hpp"
#include "net/testing/test_pki.hpp"
#include "net/testing/tls_config_testing.hpp"
#include "test_support/private_mounts.hpp"

namespace quorvel::net {
namespace {

using testing::TempDir;
using testing::TestPki;
using testing::TlsServer;

// The defaults describe a failed connection, so handshake() can return early at any point. The
// texts are filled in only after a completed handshake.
struct Handshake {
  bool ok = false;
  std::string version;
  std::string cipher;
  std::string reply;
};

int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Five seconds for each blocking read or write, so a server that falls silent makes the test
  // fail instead of hang.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connects and completes a TLS handshake; with a request, sends it and keeps the whole reply.
Handshake handshake(SSL_CTX* ctx, int port, const std::string& host,
                    const std::string& request = {}) {
  Handshake result;
  int fd = connect_local(port);
  if (fd < 0) return result;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The name has to be set before SSL_connect: SNI travels in the client's first message, and the
  // certificate's name is checked during the handshake.
  if (prepare_connection(ssl, host) && SSL_connect(ssl) == 1) {
    result.ok = SSL_get_verify_result(ssl) == X509_V_OK;
    result.version = SSL_get_version(ssl);
    result.cipher = SSL_get_cipher_name(ssl);
    if (!request.empty()) {
      // The read loop ends when the server closes the connection or the receive timeout passes, so
      // a request only suits a server that closes after its reply.
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) result.reply.append(buf, n);
    }
    SSL_shutdown(ssl);
  }
  // SSL_set_fd does not hand over the socket, so it is closed separately, after the SSL object
  // that uses it.
  SSL_free(ssl);
  close(fd);
  return result;
}

// The directory and the keys are made once and shared by the tests of this fixture. The tests only
// read the certificates; each server writes its log into the same directory, under a name that its
// test chooses.
class TlsConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // a refusing server closes the socket under a pending write
    dir_ = new TempDir;
    pki_ = new TestPki(TestPki::create(dir_->path() / "pki"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  std::vector<std::string> cert_args(const std::string& name) const {
    return {"-cert", pki_->cert(name).string(), "-key", pki_->key(name).string()};
  }
  static TempDir* dir_;
  static TestPki* pki_;
};
TempDir* TlsConfigTest::dir_ = nullptr;
TestPki* TlsConfigTest::pki_ = nullptr;

TEST_F(TlsConfigTest, AcceptsOnlyModernVersionsSuitesGroupsAndTheRightName) {
  // server_args has two meanings. For openssl s_server these are extra command-line arguments;
  // with node_peer they are exactly the cipher list and the version, in that order.
  struct Row {
    const char* what;
    std::string cert;
    std::vector<std::string> server_args;
    std::string host;
    bool accepted;
    std::string version;  // expected when accepted
    // Offered by a server on Node.js's own OpenSSL (server_args: ciphers, version), for suites
    // the machine's libssl may lack.
    bool node_peer = false;
  };
  const Row rows[] = {
      {"TLS 1.3 default", "server", {}, "localhost", true, "TLSv1.3"},
      {"TLS 1.2 ECDHE-ECDSA-AES128-GCM",
       "server",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       "localhost",
       true,
       "TLSv1.2"},
      {"TLS 1.2 ECDHE-RSA-CHACHA20",
       "rsa_server",
       {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
       "127.0.0.1",
       true,
       "TLSv1.2"},
      {"TLS 1.1 only", "server", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "localhost", false,
       ""},
      {"TLS 1.2 CBC only",
       "server",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA"},
       "localhost",
       false,
       ""},
      {"TLS 1.2 DHE only", "rsa_server", {"DHE-RSA-AES128-GCM-SHA256", "TLSv1.2"}, "localhost",
       false, "", true},
      {"TLS 1.3 with P-521 only", "server", {"-tls1_3", "-groups", "P-521"}, "localhost", false,
       ""},
      {"certificate for another host", "other_host", {}, "localhost", false, ""},
      {"certificate for localhost reached by another name", "server", {}, "example.invalid",
       false, ""},
      // The server's own level lets it use the key; the client's level 2 refuses it.
      {"RSA 1024-bit certificate", "rsa1024_server", {"-cipher", "DEFAULT@SECLEVEL=0"},
       "localhost", false, ""},
      {"wildcard for the whole first label", "wildcard", {}, "server.quorvel.test", true,
       "TLSv1.3"},
      {"wildcard inside the first label", "partial_wildcard", {}, "server.quorvel.test", false,
       ""},
      // Without the name sent (SNI) the server shows its certificate for another host.
      {"certificate chosen by the name the client sends",
       "other_host",
       {"-servername", "localhost", "-cert2", pki_->cert("server").string(), "-key2",
        pki_->key("server").string()},
       "localhost",
       true,
       "TLSv1.3"},
  };
  // One configuration serves all rows, since the expected name belongs to each connection and not
  // to the context.
  auto config = testing::tls_config_trusting(pki_->ca_pem());
  for (const Row& row : rows) {
    // Declared inside the loop so that each server is stopped before the next one starts. The next
    // one may use the same log file, which launch empties first.
    std::unique_ptr<TlsServer> server;
    if (row.node_peer) {
      server = TlsServer::start_node(dir_->path() / "node_server.log", pki_->cert(row.cert),
                                     pki_->key(row.cert), row.server_args.at(0),
                                     row.server_args.at(1));
    } else {
      auto args = cert_args(row.cert);
      args.insert(args.end(), row.server_args.begin(), row.server_args.end());
      server = TlsServer::start(dir_->path() / "s_server.log", args);
    }
    // start and start_node return only once the port is known, so a refused row is not a server
    // that was still starting.
    Handshake h = handshake(config->native_context(), server->port(), row.host);
    EXPECT_EQ(h.ok, row.accepted) << row.what;
    if (row.accepted) {
      EXPECT_EQ(h.version, row.version) << row.what;
    }
  }
}

// Returns the rest of the line after the first occurrence of the label, or empty text without one:
// "Supported groups: x25519" with the label "Supported groups: " gives "x25519". On a last line
// without a line break the length is very large, and substr cuts it at the end of the text.
std::string line_after(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  if (at == std::string::npos) return {};
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

TEST_F(TlsConfigTest, OffersExactlyTheListedSuitesAndGroupsAndNoClientCertificate) {
  auto args = cert_args("server");
  // -verify asks the client for a certificate without requiring one, so the handshake completes
  // and the page can report that none came. -www makes the server answer a request with its status
  // page.
  args.insert(args.end(), {"-verify", "1", "-www", "-tls1_2"});
  auto server = TlsServer::start(dir_->path() / "s_server_verify.log", args);
  auto config = testing::tls_config_trusting(pki_->ca_pem());
  Handshake h = handshake(config->native_context(), server->port(), "localhost",
                          "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(h.ok);
  EXPECT_NE(h.reply.find("no client certificate available"), std::string::npos) << h.reply;

  // The page prints P-256 and P-384 under their other names, secp256r1 and secp384r1.
  EXPECT_EQ(line_after(h.reply, "Supported groups: "), "x25519:secp256r1:secp384r1") << h.reply;
  // OpenSSL's default signature algorithms, whatever the system's configuration cuts.
  EXPECT_EQ(line_after(h.reply, "\nSignature Algorithms: "),
            "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:rsa_pss_pss_sha256:"
            "rsa_pss_pss_sha384:rsa_pss_pss_sha512:RSA-PSS+SHA256:RSA-PSS+SHA384:RSA-PSS+SHA512:"
            "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA224:RSA+SHA224:DSA+SHA224:DSA+SHA256:"
            "DSA+SHA384:DSA+SHA512")
      << h.reply;
  // The status page lists the suites the client offered, in the client's order.
  auto from = h.reply.find("Ciphers common between both SSL end points:");
  // The suite list has no end mark of its own; the next heading that contains these words closes
  // it.
  auto to = h.reply.find("Signature Algorithms:");
  ASSERT_NE(from, std::string::npos);
  std::istringstream common(h.reply.substr(from, to - from));
  std::vector<std::string> offered;
  for (std::string word; common >> word;) offered.push_back(word);
  // "Ciphers common between both SSL end points:" splits into seven words, which come before the
  // first suite.
  offered.erase(offered.begin(), offered.begin() + 7);  // the label's words
  // The TLS 1.3 suites appear although this server speaks only TLS 1.2, because the client sends
  // one list for both versions. Comparing whole vectors checks the order and the absence of extra
  // suites as well.
  std::vector<std::string> expected = {
      "TLS_AES_256_GCM_SHA384",        "TLS_AES_128_GCM_SHA256",
      "TLS_CHACHA20_POLY1305_SHA256",  "ECDHE-ECDSA-AES256-GCM-SHA384",
      "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
      "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-RSA-AES128-GCM-SHA256",
      "ECDHE-RSA-CHACHA20-POLY1305"};
  EXPECT_EQ(offered, expected) << h.reply;
}

TEST_F(TlsConfigTest, AsioContextHasTheSameSettings) {
  auto config = testing::tls_config_trusting(pki_->ca_pem());
  auto asio_ctx = make_asio_context(*config);
  auto tls11 = cert_args("server");
  // At its default security level an OpenSSL 3 server would itself refuse TLS 1.1, and the refusal
  // would say nothing about the client.
  tls11.insert(tls11.end(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  auto old_server = TlsServer::start(dir_->path() / "s_old.log", tls11);
  EXPECT_FALSE(handshake(asio_ctx.native_handle(), old_server->port(), "localhost").ok);
  // The counterpart to the refusal above, which a context unable to connect at all would also
  // pass.
  auto good_server = TlsServer::start(dir_->path() / "s_good.log", cert_args("server"));
  EXPECT_TRUE(handshake(asio_ctx.native_handle(), good_server->port(), "localhost").ok);
}

TEST_F(TlsConfigTest, ProcessConfigurationIsBuiltOnceFromTheBuiltInRoots) {
  auto first = tls_client_config();
  auto second = tls_client_config();
  EXPECT_EQ(first.get(), second.get());
  // The PEM loop stops at the first text it cannot read, just as it does at the end, so comparing
  // the counts shows that every built-in root was loaded.
  EXPECT_EQ(first->anchor_count(), builtin_root_count());
  EXPECT_GT(first->anchor_count(), 100u);

  bool has_isrg = false, has_constrained = false;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(first->trust_store());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // A store can also hold revocation lists, for which the certificate pointer is null.
    if (!cert) continue;
    char name[512];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    std::string subject(name);
    if (subject.find("CN=ISRG Root X1") != std::string::npos) has_isrg = true;
    if (subject.find("TUBITAK Kamu SM SSL") != std::string::npos) has_constrained = true;
  }
  EXPECT_TRUE(has_isrg);
  EXPECT_FALSE(has_constrained);

  // A server under the test CA is not trusted by the application's own configuration.
  auto server = TlsServer::start(dir_->path() / "s_prod.log", cert_args("server"));
  EXPECT_FALSE(handshake(first->native_context(), server->port(), "localhost").ok);
}

// The system's trust store holds the test CA (in a private mount namespace, so nothing else on
// the machine sees it): openssl s_client with its default paths accepts the server, the
// application refuses it.
TEST_F(TlsConfigTest, IgnoresARootThatOnlyTheSystemStoreTrusts) {
  QUORVEL_NEEDS_PRIVATE_MOUNTS();
  auto server = TlsServer::start(dir_->path() / "s_system.log", cert_args("server"));
  auto store_dir = dir_->path() / "system-certs";
  std::filesystem::create_directories(store_dir);
  std::filesystem::copy_file(pki_->cert("ca"), store_dir / "quorvel-test-ca.pem");
  std::filesystem::copy_file(pki_->cert("ca"), store_dir / "ca-certificates.crt");
  // OpenSSL looks up a CA in a directory by a file name made from the hash of its subject. rehash
  // creates those links; without them the copied files would not be found.
  ASSERT_EQ(testing::run_program({"openssl", "rehash", store_dir.string()}), 0);

  // The mount has to stay out of the test process, so the check runs in a child. Failed
  // expectations there would not reach the parent's test result, so each step reports through its
  // own exit code.
  pid_t child = fork();
  if (child == 0) {
    if (test_support::enter_private_mounts()) _exit(10);
    if (mount(store_dir.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) _exit(12);
    // openssl s_client checks against the system's store by default.
    if (testing::run_program({"openssl", "s_client", "-connect",
                              "127.0.0.1:" + std::to_string(server->port()), "-verify_return_error",
                              "-verify_hostname", "localhost"}) != 0) {
      // This is the control: if the mount had no effect, the refusals below would pass without
      // proving anything.
      _exit(20);
    }
    if (handshake(tls_client_config()->native_context(), server->port(), "localhost").ok) {
      _exit(21);
    }
    auto asio_ctx = make_asio_context(*tls_client_config());
    if (handshake(asio_ctx.native_handle(), server->port(), "localhost").ok) _exit(22);
    // _exit skips destructors, so the child's copy of server does not stop the process the parent
    // still owns.
    _exit(0);
  }
  int status = 0;
  // The child is reaped first, then a crash is told apart from an exit, since the exit code means
  // something only after a normal exit.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10, 12: namespace set-up failed; 20: system store did not trust the test CA; "
         "21/22: the application trusted it";
}

// Collects the log while it is alive. The destructor leaves no sink set, whichever one was there
// before, so two of these must not overlap.
class LogLines final : public log::Sink {
 public:
  LogLines() { log::set_sink(this); }
  ~LogLines() override { log::set_sink(nullptr); }
  // Accepts every level and target, so an unexpected extra line shows up in an exact comparison of
  // lines().
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    // Gives one text per record, such as "WARN quorvel_lib::net: message", the form the test below
    // compares with.
    lines_.emplace_back(std::string(log::level_name(record.level)) + " " +
                        std::string(record.target) + ": " + std::string(record.message));
  }
  void flush() override {}
  std::vector<std::string> lines() const {
    // Returns a copy made under the lock, so the caller can read it while other threads go on
    // logging.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Mutable because the const lines() has to lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// Lists the suites of both versions in the context's order of preference. A context without a list
// gives an empty vector.
std::vector<std::string> suites_of(SSL_CTX* ctx) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  return names;
}

// A provider may lack an algorithm (a FIPS provider has no ChaCha20): the suites it can serve
// are kept, in their order, on every context the configuration sets up, and those left out are
// named once.
TEST_F(TlsConfigTest, KeepsTheSuitesTheProviderCanServe) {
  // missing is the text as the warning joins it: TLS 1.3 names first, then TLS 1.2, each group in
  // its configured order.
  struct Row {
    std::vector<std::string> hidden;
    std::vector<std::string> offered;
    std::string missing;
  };
  // The two rows split the nine suites both ways: hiding ChaCha20 leaves six and names three,
  // hiding both AES-GCM ciphers leaves three and names six.
  const Row rows[] = {
      {{"ChaCha20-Poly1305"},
       {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
        "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
        "ECDHE-RSA-AES128-GCM-SHA256"},
       "TLS_CHACHA20_POLY1305_SHA256, ECDHE-ECDSA-CHACHA20-POLY1305, ECDHE-RSA-CHACHA20-POLY1305"},
      {{"id-aes256-GCM", "id-aes128-GCM"},
       {"TLS_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
        "ECDHE-RSA-CHACHA20-POLY1305"},
       "TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256, ECDHE-ECDSA-AES256-GCM-SHA384, "
       "ECDHE-ECDSA-AES128-GCM-SHA256, ECDHE-RSA-AES256-GCM-SHA384, ECDHE-RSA-AES128-GCM-SHA256"},
  };
  // The servers are separate programs, which the replaced fetch in this binary does not reach, so
  // they keep all their ciphers in both rows.
  auto server = TlsServer::start(dir_->path() / "s_hidden.log", cert_args("server"));
  auto tls12 = cert_args("server");
  tls12.insert(tls12.end(), {"-tls1_2"});
  auto tls12_server = TlsServer::start(dir_->path() / "s_hidden12.log", tls12);
  for (const Row& row : rows) {
    const std::string what = row.hidden.front();
    // The order of the next three lines matters: the constructor of the configuration both fetches
    // the ciphers and logs the warning, so the sink and the hidden names must be in place before
    // it runs.
    LogLines log;
    testing::HiddenCiphers hidden(row.hidden);
    auto config = testing::tls_config_trusting(pki_->ca_pem());
    EXPECT_EQ(suites_of(config->native_context()), row.offered) << what;
    auto asio_ctx = make_asio_context(*config);
    EXPECT_EQ(suites_of(asio_ctx.native_handle()), row.offered) << what;
    // Read after the Asio context is made as well, so this also shows that setting up another
    // context does not repeat the warning.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "WARN quorvel_lib::net: OpenSSL이 제공하지 않는 암호 방식은 빼고 연결합니다: " +
                  row.missing})
        << what;
    // The first server settles on TLS 1.3 and the second allows only TLS 1.2, so the suites left
    // for each version are used in a real handshake.
    for (int port : {server->port(), tls12_server->port()}) {
      Handshake h = handshake(config->native_context(), port, "localhost");
      EXPECT_TRUE(h.ok) << what;
      EXPECT_NE(std::find(row.offered.begin(), row.offered.end(), h.cipher), row.offered.end())
          << what << ": " << h.cipher;
    }
  }
}

// Without a suite for a version the program cannot connect as it must: start-up stops.
TEST(TlsConfigDeathTest, StopsWhenNoSuiteIsLeft) {
  // The threadsafe style starts the test program anew for the death test. A plain fork would
  // inherit a process-wide configuration that an earlier test had built, and tls_client_config()
  // would return it instead of stopping.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        testing::HiddenCiphers hidden({"ChaCha20-Poly1305", "id-aes256-GCM", "id-aes128-GCM"});
        (void)tls_client_config();
      },
      "^Quorvel를 시작하지 못했습니다: TLS 설정: ");
}

// Which algorithms OpenSSL provides is the one thing the program cannot set itself: with a
// configuration that loads no provider of ciphers, building the configuration stops the process
// with a text that names that configuration.
TEST(TlsConfigDeathTest, NamesTheOpenSslConfigurationThatLeavesOutTheAlgorithms) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process reads OPENSSL_CONF afresh
  const std::string config =
      std::string(QUORVEL_OPENSSL_TEST_CONFIGS) + "/without_default_provider.cnf";
  const char* before = std::getenv("OPENSSL_CONF");
  // Copied before setenv, which may invalidate the text that getenv returned. Afterwards before
  // serves only to tell whether the variable was set.
  const std::string saved = before ? before : "";
  setenv("OPENSSL_CONF", config.c_str(), 1);
  // The pattern follows fatal_openssl: the step that failed, OpenSSL's reason in brackets, then
  // the path from config_file(). SSL_CTX_new is the step that fails here, before any setting is
  // applied.
  EXPECT_DEATH((void)tls_client_config(),
               "^Quorvel를 시작하지 못했습니다: TLS 설정: no TLS context .*library has no "
               "ciphers.*OpenSSL configuration .*without_default_provider\\.cnf");
  // A variable that was not set is removed again instead of left empty, so later tests and the
  // programs they start see the environment as it was.
  if (before) {
    setenv("OPENSSL_CONF", saved.c_str(), 1);
  } else {
    unsetenv("OPENSSL_CONF");
  }
}

}  // namespace
}  // namespace quorvel::net
