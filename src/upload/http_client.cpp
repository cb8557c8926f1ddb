#include "upload/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace quorvel::upload {
namespace {

struct FileSource {
  int fd;
  std::uint64_t size;
  std::uint64_t offset = 0;
};

extern "C" size_t read_file_part(char* buffer, size_t size, size_t count, void* arg) noexcept {
  auto* src = static_cast<FileSource*>(arg);
  size_t want = size * count;
  if (src->offset >= src->size) return 0;
  if (want > src->size - src->offset) want = static_cast<size_t>(src->size - src->offset);
  for (;;) {
    ssize_t n = ::pread(src->fd, buffer, want, static_cast<off_t>(src->offset));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank under the upload cannot deliver its declared length.
    if (n <= 0) return CURL_READFUNC_ABORT;
    src->offset += static_cast<std::uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

extern "C" int seek_file_part(void* arg, curl_off_t offset, int origin) noexcept {
  auto* src = static_cast<FileSource*>(arg);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  src->offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

extern "C" size_t keep_body(char* data, size_t size, size_t count, void* arg) noexcept {
  try {
    static_cast<std::string*>(arg)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // out of memory: curl ends the transfer
  }
}

extern "C" int check_abort(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<std::atomic<bool>*>(arg)->load() ? 1 : 0;
}

// Puts the shared TLS settings and trust store on the context curl made for a connection,
// displacing anything curl loaded itself.
extern "C" CURLcode configure_tls(CURL*, void* ssl_ctx, void* arg) noexcept {
  auto* tls = static_cast<const net::TlsConfig*>(arg);
  return tls->apply_to(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(CURL* handle, HttpClientSettings settings)
      : handle_(handle), settings_(std::move(settings)) {}
  ~CurlHttpClient() override { curl_easy_cleanup(handle_); }

  HttpResult post_recording(const RecordingRequest& request) override;
  void abort_all() override { aborted_.store(true); }
  bool aborted() const override { return aborted_.load(); }

  bool configure();

 private:
  CURL* handle_;
  HttpClientSettings settings_;
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;  // one request at a time on the handle
};

bool CurlHttpClient::configure() {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(handle_, option, value) == CURLE_OK;
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  // The connection limit covers the name lookup, but after it expires libcurl would still wait
  // for a hanging lookup's thread; this lets the thread end on its own instead.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_USERAGENT, settings_.user_agent.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  // Nothing from the system's store: no CA file, no CA directory; the callback installs ours.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSL_CTX_FUNCTION, configure_tls);
  set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(settings_.tls.get()));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, check_abort);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&aborted_));
  set(CURLOPT_WRITEFUNCTION, keep_body);
  // Larger reads and TLS writes than the 64 KiB default: a recording is tens of megabytes.
  set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  return ok;
}

HttpResult CurlHttpClient::post_recording(const RecordingRequest& request) {
  if (!is_valid_header_value(request.token)) {
    return tl::unexpected(std::string("the token is not a valid header value"));
  }
  std::lock_guard lock(mutex_);
  if (aborted_.load()) return tl::unexpected(std::string("aborted"));

  std::string authorization = "Authorization: Bearer " + request.token;
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  // No wait for "100 Continue": the server answers or refuses once it has the body.
  curl_slist* more = headers ? curl_slist_append(headers, "Expect:") : nullptr;
  curl_mime* mime = curl_mime_init(handle_);
  FileSource source{request.fd, request.file_size};
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};

  CURLcode rc = (more && mime) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
  if (rc == CURLE_OK) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "duration_sec");
    curl_mime_data(part, request.duration_sec.data(), request.duration_sec.size());
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "client_id");
    curl_mime_data(part, request.client_id.data(), request.client_id.size());
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filename(part, request.file_name.c_str());
    curl_mime_type(part, "audio/wav");
    rc = curl_mime_data_cb(part, static_cast<curl_off_t>(request.file_size), read_file_part,
                           seek_file_part, nullptr, &source);
  }
  if (rc == CURLE_OK) {
    curl_easy_setopt(handle_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, static_cast<void*>(&body));
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_text);
    rc = curl_easy_perform(handle_);
  }
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may outlive it on the reused handle.
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(handle_, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_mime_free(mime);
  curl_slist_free_all(headers);

  if (rc == CURLE_OK) return HttpReply{status, std::move(body)};
  if (status >= 200) return HttpReply{status, std::string()};  // the body broke off
  std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
  return tl::unexpected(std::move(text));
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

tl::expected<std::unique_ptr<HttpClient>, std::string> make_http_client(
    HttpClientSettings settings) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    init = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (init != CURLE_OK) return tl::unexpected(std::string(curl_easy_strerror(init)));
  CURL* handle = curl_easy_init();
  if (!handle) return tl::unexpected(std::string("cannot create a libcurl handle"));
  auto client = std::make_unique<CurlHttpClient>(handle, std::move(settings));
  if (!client->configure()) return tl::unexpected(std::string("libcurl refused a setting"));
  return std::unique_ptr<HttpClient>(std::move(client));
}

}  // namespace quorvel::upload
