// quorvel-asset-server [--port N]
// Serves the embedded asset table it was linked with over HTTP on 127.0.0.1, with the shell's
// fallback rules, content types and policy header, for browser tests of the web interface. Prints
// its address ("http://127.0.0.1:PORT/") as the first line on standard output, then serves until
// it is stopped. Port 0 (the default) takes a free port.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "config/app_config.hpp"
#include "shell/asset_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The query is cut off before decoding, so an encoded question mark stays part of the path:
// "/a%3Fb?x=1" becomes "/a?b". A percent sign with fewer than two characters after it is copied as
// it stands.
std::string decoded_path(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      path += static_cast<char>(std::strtol(std::string(target.substr(i + 1, 2)).c_str(),
                                            nullptr, 16));
      i += 2;
    } else {
      path += target[i];
    }
  }
  return path;
}

// Runs on a thread of its own and answers requests in turn until the peer closes, an error occurs
// or keep-alive ends; returning destroys the socket and so closes it. The buffer lives outside the
// loop because a read may already have taken in bytes of the next request.
void serve_connection(const quorvel::shell::AssetServer& assets, tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    beast::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.set(http::field::cache_control, "no-store");
    auto served = assets.serve(decoded_path(request.target()));
    if (!served) {
      response.result(http::status::not_found);
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = served.error();
    } else {
      response.result(http::status::ok);
      response.set(http::field::content_type, served->content_type);
      if (!served->content_security_policy.empty()) {
        response.set("Content-Security-Policy", served->content_security_policy);
      }
      response.body() = std::move(served->body);
    }
    response.prepare_payload();
    // Cleared only after prepare_payload has set Content-Length, so HEAD reports the size that GET
    // would send, but carries no body.
    if (request.method() == http::verb::head) response.body().clear();
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A "--port" without a value fails this test and ends in the usage text.
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  const quorvel::shell::AssetServer assets(quorvel::shell::embedded_assets(),
                                           quorvel::config::content_security_policy());
  asio::io_context io;
  // The constructor binds and listens, so clients can connect as soon as the address is printed.
  // With port 0 the system picks the port, which is why the printed one is read back from the
  // acceptor.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("http://127.0.0.1:%u/\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  // Standard output is buffered when it goes to a pipe; without the flush a waiting test would not
  // see the address.
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    // The detached threads share assets by reference. That holds because the accept loop never
    // returns, so main's locals stay alive.
    std::thread(serve_connection, std::cref(assets), std::move(socket)).detach();
  }
}
