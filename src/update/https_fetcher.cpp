/*
 * Performs one blocking HTTPS GET per call on a fresh curl handle. During curl_easy_perform,
 * on_ssl_ctx applies the shared TLS configuration to the connection's context, then on_data
 * collects the answer in a Body on the caller's stack, up to the size limit. The outcome is judged
 * in order: size, transport, status. Calls on one fetcher share only its two members, which get()
 * reads and never changes.
 */
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/tls_config.hpp"
#include "update/fetcher.hpp"

namespace quorvel::update {
namespace {

struct Body {
  std::string data;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

extern "C" size_t on_data(char* ptr, size_t size, size_t count, void* user) noexcept {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  // The limit is inclusive and tested before copying: with 900 of 1000 bytes held, a piece of 100
  // is taken and one of 101 ends the transfer.
  if (body->data.size() + n > body->max_bytes) {
    body->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  // An exception such as bad_alloc must not cross curl's C frames, so it too becomes a write
  // error.
  try {
    body->data.append(ptr, n);
  } catch (...) {
    return 0;
  }
  return n;
}

extern "C" CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) noexcept {
  auto* tls = static_cast<const net::TlsConfig*>(user);
  return tls->apply_to(static_cast<ssl_ctx_st*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

class HttpsFetcher final : public Fetcher {
 public:
  HttpsFetcher(std::shared_ptr<const net::TlsConfig> tls, std::string user_agent)
      : tls_(std::move(tls)), user_agent_(std::move(user_agent)) {
    // However many fetchers are made, the global set-up runs once, before the first handle is
    // created.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  tl::expected<std::string, std::string> get(const std::string& url,
                                             std::size_t max_bytes) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return tl::unexpected(std::string("the HTTP client cannot be created"));
    CURL* h = curl.get();
    Body body;
    body.max_bytes = max_bytes;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    // A stalled transfer ends; a slow but moving one may take as long as it needs.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    // curl takes a plain void*; on_ssl_ctx puts the const back.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<net::TlsConfig*>(tls_.get()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(h);
    // Checked before rc, which would only report a general write error here.
    if (body.too_large) return tl::unexpected(fmt::format("{}: the answer is too large", url));
    if (rc != CURLE_OK) {
      return tl::unexpected(
          fmt::format("{}: {}", url, error[0] != '\0' ? error : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // With redirects followed, this is the status of the last answer.
    if (status != 200) return tl::unexpected(fmt::format("{}: HTTP status {}", url, status));
    return std::move(body.data);
  }

 private:
  std::shared_ptr<const net::TlsConfig> tls_;
  std::string user_agent_;
};

}  // namespace

std::shared_ptr<Fetcher> make_https_fetcher(std::shared_ptr<const net::TlsConfig> tls,
                                            std::string user_agent) {
  return std::make_shared<HttpsFetcher>(std::move(tls), std::move(user_agent));
}

}  // namespace quorvel::update
