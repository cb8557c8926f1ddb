/*
 * Runs the libcurl client against a scripted test server and checks both what the server received
 * and what the caller gets back. A test sets the server's plan, builds a request over a freshly
 * written file, posts it, then inspects the reply or the server's request log. The server and its
 * certificates last for the whole suite, while clients are made per call, so an abort in one test
 * cannot reach another. Failure cases also bound the elapsed time where a wrong limit could
 * otherwise end the request and hide the fault.
 */
#include "upload/http_client.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/testing/test_pki.hpp"
#include "net/testing/tls_config_testing.hpp"
#include "test_support/test_lookup.hpp"
#include "test_support/peer_environment.hpp"
#include "test_support/private_mounts.hpp"
#include "upload/test_support.hpp"

namespace quorvel::upload {
namespace {

using net::testing::TempDir;
using net::testing::TestPki;
using test::UploadServer;

class HttpClientTest : public ::testing::Test {
 protected:
  // Order matters: the certificates are written inside the directory, and the server starts from
  // their paths.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    pki_ = new TestPki(TestPki::create(dir_->path() / "pki"));
    server_ = new UploadServer(dir_->path() / "server", pki_->cert("server"),
                               pki_->key("server"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete pki_;
    delete dir_;
  }
  // Restores the plain 201 reply before each test, since several tests replace the plan on the
  // shared server.
  void SetUp() override { server_->plan({{"default", {{"status", 201}, {"body", R"({"id":7})"}}}}); }

  std::unique_ptr<HttpClient> client(std::shared_ptr<const net::TlsConfig> tls = {}) {
    if (!tls) tls = net::testing::tls_config_trusting(pki_->ca_pem());
    auto c = make_http_client({std::chrono::milliseconds(5000), "quorvel/0.1.10", tls});
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // A request for a file of `size` bytes with a recognisable pattern.
  RecordingRequest request(std::size_t size, const std::string& url = "") {
    // Each call rewrites the same file and closes the previous descriptor, so only the latest
    // request from this fixture can still be posted.
    file_ = dir_->path() / "body.wav";
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes (7, 38, 69, ...), so a block sent twice or from a wrong
    // offset shows up unless the shift is a multiple of 251. A 512 KiB shift leaves a remainder of
    // 200 and is caught.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 251);
    test::write_file(file_, bytes);
    if (fd_ >= 0) close(fd_);
    fd_ = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    RecordingRequest r;
    r.url = url.empty() ? server_->base() + "/api/v1/encounters/e1/recordings" : url;
    // The space is deliberate: only control characters other than tab are refused, so this token
    // must arrive unchanged.
    r.token = "tok en";
    r.duration_sec = "12.346";
    r.client_id = "c1";
    r.file_name = "c1.wav";
    r.fd = fd_;
    r.file_size = size;
    r.timeout = std::chrono::milliseconds(20000);
    return r;
  }
  // The client reads the descriptor but does not close it, so the fixture does.
  ~HttpClientTest() override {
    if (fd_ >= 0) close(fd_);
  }

  static TempDir* dir_;
  static TestPki* pki_;
  static UploadServer* server_;
  std::filesystem::path file_;
  int fd_ = -1;
};
TempDir* HttpClientTest::dir_ = nullptr;
TestPki* HttpClientTest::pki_ = nullptr;
UploadServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, SendsTheMultipartFormWithADeclaredLength) {
  // The log keeps requests from earlier tests, so counts are taken relative to this one.
  auto before = server_->requests().size();
  auto reply = client()->post_recording(request(300'001));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"id":7})");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), before + 1);
  const auto& r = requests.back();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/v1/encounters/e1/recordings");
  EXPECT_EQ(UploadServer::header(r, "Authorization"), "Bearer tok en");
  EXPECT_EQ(UploadServer::header(r, "User-Agent"), "quorvel/0.1.10");
  // Giving the file part's size to libcurl lets it compute the full form length; with an unknown
  // size it would fall back to chunked transfer.
  EXPECT_NE(UploadServer::header(r, "Content-Length"), "");
  EXPECT_EQ(UploadServer::header(r, "Transfer-Encoding"), "");
  const auto& parts = r["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"], "duration_sec");
  EXPECT_EQ(parts[0]["text"], "12.346");
  EXPECT_EQ(parts[1]["name"], "client_id");
  EXPECT_EQ(parts[1]["text"], "c1");
  EXPECT_EQ(parts[2]["name"], "file");
  EXPECT_EQ(parts[2]["filename"], "c1.wav");
  EXPECT_EQ(parts[2]["content_type"], "audio/wav");
  EXPECT_EQ(server_->received_file(r["n"]), test::read_file(file_));
}

TEST_F(HttpClientTest, RefusesATokenThatWouldBreakTheHeaders) {
  auto before = server_->requests().size();
  // The explicit length 3 keeps the NUL inside the token; as a plain literal it would end at "a",
  // which is valid.
  const std::string tokens[] = {"abc\r\nX-Injected: 1", "abc\n", std::string("a\0b", 3),
                                "\x7f", "\x1b[0m"};
  for (const std::string& token : tokens) {
    auto r = request(10);
    r.token = token;
    EXPECT_FALSE(client()->post_recording(r)) << token;
  }
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(HttpClientTest, ABrokenBodyAfterTheStatusIsAnEmptyReply) {
  // Once a status of 200 or above has arrived, a failed transfer still yields a reply, and any
  // partial body is dropped. The rule is the same for success and error statuses.
  for (int status : {200, 503}) {
    server_->plan({{"default", {{"status", status}, {"body", R"({"id":7})"}, {"cut", true}}}});
    auto reply = client()->post_recording(request(1000));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, "");
  }
}

TEST_F(HttpClientTest, NoReplyFromAClosedPortOrAResetOrTheTimeLimit) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int closed_port = ntohs(addr.sin_port);
  close(fd);  // nobody listens there now
  EXPECT_FALSE(client()->post_recording(
      request(10, "https://127.0.0.1:" + std::to_string(closed_port) + "/x")));

  server_->plan({{"default", {{"reset", true}}}});
  // The body exceeds the 512 KiB upload buffer, so it cannot be handed over in a single read.
  EXPECT_FALSE(client()->post_recording(request(2'000'000)));

  server_->plan({{"default", {{"status", 201}, {"body", "{}"}, {"delay_ms", 3000}}}});
  auto r = request(10);
  r.timeout = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  auto reply = client()->post_recording(r);
  EXPECT_FALSE(reply);
  // Finishing before the server's 3000 ms delay shows that the 500 ms limit ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// libcurl's resolver thread counts the lookup into the connection time limit: a lookup that hangs
// ends the request while it still hangs.
TEST_F(HttpClientTest, NameLookupThatHangsIsBoundByTheConnectLimit) {
  auto c = make_http_client({std::chrono::milliseconds(200), "quorvel/0.1.10",
                             net::testing::tls_config_trusting(pki_->ca_pem())});
  ASSERT_TRUE(c);
  auto reply = (*c)->post_recording(
      request(10, std::string("https://") + test_support::hanging_lookup::kHost + "/x"));
  EXPECT_FALSE(reply);
  // The lookup still running after the call has returned proves that the client did not wait for
  // the resolver thread.
  EXPECT_EQ(test_support::hanging_lookup::running(), 1);
  test_support::hanging_lookup::release();
}

TEST_F(HttpClientTest, AbortEndsARunningRequest) {
  server_->plan({{"default", {{"status", 201}, {"body", "{}"}, {"delay_ms", 15000}}}});
  auto c = client();
  auto r = request(10);
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c->abort_all();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->post_recording(r));
  // The reply is due after 15 s and the request limit is 20 s, so ending within 5 s can only come
  // from the abort. The slack is needed because libcurl may call the progress callback only about
  // once a second on an idle transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  aborter.join();
  EXPECT_FALSE(c->post_recording(r));  // and every later one
}

TEST_F(HttpClientTest, TrustsOnlyTheConfiguredRoots) {
  // The application's own roots do not include the test CA.
  EXPECT_FALSE(client(net::tls_client_config())->post_recording(request(10)));
  QUORVEL_NEEDS_PRIVATE_MOUNTS();

  // Nor does it help when the system's store trusts it (private mount namespace).
  auto store = dir_->path() / "system-certs";
  std::filesystem::create_directories(store);
  std::filesystem::copy_file(pki_->cert("ca"), store / "quorvel-test-ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  // Two copies cover both ways of reading a system store: a single bundle file, and a directory
  // searched through the hash links that rehash creates.
  std::filesystem::copy_file(pki_->cert("ca"), store / "ca-certificates.crt",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(net::testing::run_program({"openssl", "rehash", store.string()}), 0);
  auto r = request(10);
  // The bind mount is made in a child so that it stays out of the test process. The child leaves
  // through _exit, which skips the parent's exit handlers and fixture clean-up.
  pid_t child = fork();
  if (child == 0) {
    if (test_support::enter_private_mounts()) _exit(10);
    if (mount(store.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) _exit(12);
    // The reference uploader, with the system's defaults, accepts the server...
    std::string cmd = test_support::peer_command_prefix() + "curl -s -o /dev/null -F a=b " +
                      server_->base() + "/api/v1/encounters/e/recordings";
    // This is the control: unless another program accepts the server through the altered store,
    // the refusal below would prove nothing.
    if (std::system(cmd.c_str()) != 0) _exit(20);
    // ...the application's client refuses it.
    auto c = make_http_client({std::chrono::milliseconds(5000), "q", net::tls_client_config()});
    if (!c || (*c)->post_recording(r)) _exit(21);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10, 12: namespace set-up failed; "
                                       "20: the system store did not trust the test CA; "
                                       "21: the client trusted it";
}

TEST_F(HttpClientTest, RefusesAServerOfferingOnlyTls11) {
  // Security level 0 lets the OpenSSL server itself still negotiate TLS 1.1. The client trusts the
  // test CA here, so the certificate's issuer is not the reason for the refusal.
  auto server = net::testing::TlsServer::start(
      dir_->path() / "tls11.log", {"-cert", pki_->cert("server").string(), "-key",
                                   pki_->key("server").string(), "-tls1_1", "-cipher",
                                   "DEFAULT@SECLEVEL=0", "-www"});
  auto reply = client()->post_recording(
      request(10, "https://127.0.0.1:" + std::to_string(server->port()) + "/"));
  EXPECT_FALSE(reply);
}

}  // namespace
}  // namespace quorvel::upload
