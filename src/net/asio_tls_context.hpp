#pragma once
// Boost.Asio/Beast view of the shared TLS configuration.

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "net/tls_config.hpp"

namespace quorvel::net {

// A new Asio context with every setting of `config` and its shared trust store. The caller
// owns it and may keep one per connection or share it; never call set_default_verify_paths() or
// load other roots into it. For each stream, call prepare_connection(stream.native_handle(),
// host) before the handshake.
inline boost::asio::ssl::context make_asio_context(const TlsConfig& config) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  if (!config.apply_to(ctx.native_handle())) {
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                  boost::asio::error::get_ssl_category()),
        "tls configuration");
  }
  return ctx;
}

}  // namespace quorvel::net
