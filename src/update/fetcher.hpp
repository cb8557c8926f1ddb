#pragma once
// Fetching a resource over HTTPS for the updater. An interface so that tests can serve the
// manifest and the package from memory.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorvel::net {
class TlsConfig;
}

namespace quorvel::update {

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // The body of a 200 answer to GET `url`, at most `max_bytes` long. Any other status, a larger
  // body, a refused certificate or a transport failure is an error with a short reason. Blocks;
  // never call it on the main thread. Safe to call from several threads.
  virtual tl::expected<std::string, std::string> get(const std::string& url,
                                                     std::size_t max_bytes) = 0;
};

// libcurl over the given TLS configuration; https only, also for redirects.
std::shared_ptr<Fetcher> make_https_fetcher(std::shared_ptr<const net::TlsConfig> tls,
                                            std::string user_agent);

}  // namespace quorvel::update
