/*
 * Makes a throwaway CA with leaf certificates and runs TLS servers as child processes, all through
 * command-line programs. Everything starts in spawn: run_program waits for the child's exit
 * status, while launch keeps the child, polls its log file for the port line and hands it to a
 * TlsServer whose destructor ends it. The CA must exist before any leaf is signed, because
 * make_leaf reads its certificate and key from the directory.
 */
#include "net/testing/test_pki.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support/peer_environment.hpp"

namespace quorvel::net::testing {
namespace {

// The pointers borrow the strings of argv, which must outlive the exec. The closing null is how
// execvpe finds the end of the list.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts a program as a test peer with its output in `output` (or discarded) and its standard
// input from `input` (or /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output,
            int input = -1) {
  // Built before the fork: in the child of a threaded process another thread may have held the
  // heap lock at the fork, so an allocation there could hang.
  auto args = c_args(argv);
  test_support::PeerEnvironment env;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a test that was killed
    int fd = open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                  0600);
    int in = input >= 0 ? input : open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      // Both streams share one open file and its offset, so neither overwrites the other's text.
      dup2(fd, 2);
    }
    // The copy at descriptor 0 does not inherit close-on-exec, so it survives the exec although
    // launch creates its pipe with O_CLOEXEC.
    if (in >= 0) dup2(in, 0);
    execvpe(args[0], args.data(), env.get());
    // Reached only when the exec fails. _exit leaves the parent's buffered output and exit
    // handlers, copied by the fork, alone.
    _exit(127);
  }
  return pid;
}

void must_run(const std::vector<std::string>& argv) {
  // The message reads argv[1], so a command needs at least one argument.
  if (run_program(argv) != 0) throw std::runtime_error("command failed: " + argv[0] + " " + argv[1]);
}

// An ECDSA P-256 key, or an RSA key of `rsa_bits`.
void make_leaf(const TestPki& pki, const std::string& name, const std::string& san,
               int rsa_bits = 0) {
  std::vector<std::string> key_args = {"openssl", "genpkey", "-out", pki.key(name).string()};
  if (rsa_bits > 0) {
    key_args.insert(key_args.end(), {"-algorithm", "RSA", "-pkeyopt",
                                     "rsa_keygen_bits:" + std::to_string(rsa_bits)});
  } else {
    key_args.insert(key_args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  must_run(key_args);
  auto csr = pki.dir / (name + ".csr");
  must_run({"openssl", "req", "-new", "-key", pki.key(name).string(), "-subj", "/CN=" + name,
            "-out", csr.string()});
  auto ext = pki.dir / (name + ".ext");
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before openssl reads it below.
  std::ofstream(ext) << "subjectAltName=" << san << "\n"
                     << "basicConstraints=critical,CA:FALSE\n"
                     << "keyUsage=critical,digitalSignature,keyEncipherment\n"
                     << "extendedKeyUsage=serverAuth\n";
  must_run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", pki.cert("ca").string(),
            "-CAkey", pki.key("ca").string(), "-CAcreateserial", "-days", "30", "-sha256",
            "-extfile", ext.string(), "-out", pki.cert(name).string()});
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, {});
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Death by a signal also gives -1, which no exit status (0 to 255) can be mistaken for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestPki TestPki::create(const std::filesystem::path& dir) {
  TestPki pki{dir};
  std::filesystem::create_directories(dir);
  // -nodes leaves the CA key unencrypted, so the signing commands never stop for a passphrase.
  must_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", pki.key("ca").string(), "-out", pki.cert("ca").string(),
            "-subj", "/CN=Quorvel Test CA", "-days", "30", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  make_leaf(pki, "server", "DNS:localhost,IP:127.0.0.1");
  make_leaf(pki, "rsa_server", "DNS:localhost,IP:127.0.0.1", 2048);
  make_leaf(pki, "rsa1024_server", "DNS:localhost,IP:127.0.0.1", 1024);
  make_leaf(pki, "other_host", "DNS:other.invalid");
  make_leaf(pki, "wildcard", "DNS:*.quorvel.test");
  make_leaf(pki, "partial_wildcard", "DNS:serv*.quorvel.test");
  return pki;
}

std::string TestPki::ca_pem() const {
  std::ifstream in(cert("ca"));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<TlsServer> TlsServer::start(const std::filesystem::path& log,
                                            const std::vector<std::string>& args) {
  // Port 0 lets the kernel pick a free port; launch learns the number from the server's output.
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  return launch(log, argv);
}

std::unique_ptr<TlsServer> TlsServer::start_node(const std::filesystem::path& log,
                                                 const std::filesystem::path& cert,
                                                 const std::filesystem::path& key,
                                                 const std::string& ciphers,
                                                 const std::string& version) {
  return launch(log, {QUORVEL_NODE, QUORVEL_TLS_PEER_SCRIPT, cert.string(), key.string(), ciphers,
                      version});
}

std::unique_ptr<TlsServer> TlsServer::launch(const std::filesystem::path& log,
                                             const std::vector<std::string>& argv) {
  // From here the object owns what is opened, so each throw below also closes the pipe and stops
  // the child.
  std::unique_ptr<TlsServer> server(new TlsServer);
  server->log_ = log;
  std::ofstream(log, std::ios::trunc).close();  // never read an earlier server's port
  // The server ends when its input ends (s_server even with -ign_eof): keep a pipe open until
  // it stops.
  int pipe_fds[2];
  // O_CLOEXEC keeps the write end out of the child. If the child held a copy, its input would not
  // end when stdin_ is closed.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  server->stdin_ = pipe_fds[1];
  server->pid_ = spawn(argv, log, pipe_fds[0]);
  close(pipe_fds[0]);
  if (server->pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = server->output();
    auto at = out.find("ACCEPT 127.0.0.1:");
    // Waits for the line's end too, since a half-written port such as 401 of 40123 would parse as
    // a number.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      server->port_ = std::atoi(out.c_str() + at + 17);
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(argv[0] + " " + argv[1] + " did not start: " + server->output());
}

TlsServer::~TlsServer() {
  // pid_ stays -1 when nothing was started, and kill(-1) would signal every process this user may
  // signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (stdin_ >= 0) close(stdin_);
}

std::string TlsServer::output() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quorvel::net::testing
