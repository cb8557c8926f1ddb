#pragma once
// The HTTP client of the uploads: one multipart POST of a recording with bearer authorization,
// the file streamed from an open descriptor with its length declared, a total time limit per
// request, and the reply read whole. TLS comes from the shared configuration only.
//
// Redirects are not followed and no proxy is used (the environment's proxy variables are
// ignored): the clinic's server is reached directly, and the token goes to no other host.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "error/app_error.hpp"
#include "net/tls_config.hpp"

namespace quorvel::upload {

struct RecordingRequest {
  std::string url;
  std::string token;           // sent as "Authorization: Bearer {token}", never logged
  std::string duration_sec;    // the text of the "duration_sec" part
  std::string client_id;       // the text of the "client_id" part
  std::string file_name;       // file name of the "file" part (content type audio/wav)
  int fd = -1;                 // read with pread from offset 0; not closed here
  std::uint64_t file_size = 0;  // declared length of the "file" part
  std::chrono::milliseconds timeout{0};  // for the whole request
};

struct HttpReply {
  long status = 0;
  std::string body;  // empty when reading the body failed after the status line
};

// A reply, or the client's error text when none came (nothing sent, connection refused or
// lost, TLS refused, time limit, aborted).
using HttpResult = tl::expected<HttpReply, std::string>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Blocks until the request ends; call on a blocking-pool thread. Requests are serialized.
  virtual HttpResult post_recording(const RecordingRequest& request) = 0;
  // Makes the running request and every later one end at once without a reply (at exit).
  // Any thread.
  virtual void abort_all() = 0;
  // True once abort_all() was called. Any thread.
  virtual bool aborted() const = 0;
};

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{10000};
  std::string user_agent;
  std::shared_ptr<const net::TlsConfig> tls;
};

// The libcurl client. Also initializes libcurl once and ignores SIGPIPE for the process: with
// signals off in a threaded program, a peer that closes mid-upload would otherwise end it.
// Fails with the client's error text when libcurl cannot make a handle.
tl::expected<std::unique_ptr<HttpClient>, std::string> make_http_client(
    HttpClientSettings settings);

// True when the token can travel in a header as it is: no control characters but tab.
bool is_valid_header_value(std::string_view value);

}  // namespace quorvel::upload
