#include "live/testing/live_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_support/peer_environment.hpp"

namespace quorvel::live::testing {

std::unique_ptr<LivePeer> LivePeer::start(const std::filesystem::path& log, PeerOptions options) {
  std::vector<std::string> args = {"/usr/bin/python3", QUORVEL_LIVE_SERVER, log.string(),
                                   options.script.dump()};
  if (options.port != 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
  if (options.cert) args.insert(args.end(), {"--cert", options.cert->string(), "--key", options.key->string()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  test_support::PeerEnvironment env;
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execve(argv[0], argv.data(), env.get());
    _exit(127);
  }
  close(out[1]);
  auto peer = std::unique_ptr<LivePeer>(new LivePeer);
  peer->pid_ = pid;
  peer->log_ = log;
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.empty()) throw std::runtime_error("live server did not start");
  peer->port_ = std::stoi(line);
  return peer;
}

LivePeer::~LivePeer() { stop(); }

void LivePeer::stop() {
  // Makes a second call, such as the destructor's after an explicit stop(), do nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void LivePeer::freeze() { kill(pid_, SIGSTOP); }
void LivePeer::thaw() { kill(pid_, SIGCONT); }

std::vector<nlohmann::json> LivePeer::entries() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a half-written line gives a discarded value instead of a throw; a later
    // call reads the file afresh.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));  // a line still being written
  }
  return out;
}

bool LivePeer::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                        std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so even a zero limit gets one check.
    if (done(entries())) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which asks the kernel to pick a port; getsockname() then reads it
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quorvel::live::testing
