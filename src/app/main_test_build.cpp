// A test build of the program, never shipped: the released program with the update endpoints,
// the release key and the one trusted certificate authority read from the JSON file named by
// QUORVEL_TEST_BUILD_CONFIG:
//   {"endpoints": ["https://127.0.0.1:PORT/app/latest.json", ...], "pubkey": "...",
//    "ca_file": "/path/ca.pem"}
// It announces its version on standard error when it starts, so that a test sees which program
// runs after an update.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/process_setup.hpp"
#include "app/startup.hpp"
#include "net/testing/tls_config_testing.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main() {
  quorvel::app::RunConfig config = quorvel::app::production_run_config();
  config.version = QUORVEL_TEST_BUILD_VERSION;
  if (const char* path = std::getenv("QUORVEL_TEST_BUILD_CONFIG")) {
    auto doc = nlohmann::json::parse(read_file(path), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      quorvel::app::fatal_stop("QUORVEL_TEST_BUILD_CONFIG is not a JSON object");
    }
    config.updater.endpoints = doc.value("endpoints", std::vector<std::string>{});
    config.updater.pubkey = doc.value("pubkey", std::string());
    if (doc.contains("ca_file")) {
      config.update_tls =
          quorvel::net::testing::tls_config_trusting(read_file(doc.value("ca_file", "")));
    }
  }
  std::string line = "quorvel test build " + config.version + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  quorvel::app::run(std::move(config));
}
