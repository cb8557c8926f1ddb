#pragma once
// Test support only: the environment of a test peer (openssl s_server and its tools, curl, a
// Python or Node.js server). A peer reads the OpenSSL configuration tests/openssl/peer.cnf,
// never the machine's nor the OPENSSL_CONF a test gives the program under test, so what it
// offers is the same on every machine. Build it before fork(): the child only passes it to exec.

#include <unistd.h>

#include <string>
#include <vector>

namespace quorvel::test_support {

inline constexpr const char* kPeerOpensslConf = QUORVEL_PEER_OPENSSL_CONF;

class PeerEnvironment {
 public:
  PeerEnvironment() {
    const std::string key = "OPENSSL_CONF=";
    for (char** entry = environ; *entry; ++entry) {
      if (std::string(*entry).rfind(key, 0) != 0) entries_.emplace_back(*entry);
    }
    entries_.push_back(key + kPeerOpensslConf);
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  PeerEnvironment(const PeerEnvironment&) = delete;
  PeerEnvironment& operator=(const PeerEnvironment&) = delete;

  // For execve/execvpe/posix_spawn.
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// A shell command prefix that runs the command after it as a peer.
inline std::string peer_command_prefix() {
  return std::string("OPENSSL_CONF='") + kPeerOpensslConf + "' ";
}

}  // namespace quorvel::test_support
