#include "opener/uri_opener.hpp"

#include <gio/gio.h>

namespace quorvel::opener {

bool is_openable_uri(std::string_view uri) {
  std::string text(uri);
  // Addresses with control characters are never valid and are not handed on.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // Lower-cased and interned by GLib; not to be freed.
  const char* scheme = g_uri_peek_scheme(text.c_str());
  if (scheme == nullptr) return false;
  std::string_view s = scheme;
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

tl::expected<void, std::string> open_uri(std::string_view uri) {
  if (!is_openable_uri(uri)) return tl::unexpected(std::string("this address is not opened here"));
  std::string text(uri);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string reason = error ? error->message : "no handler";
    g_clear_error(&error);
    return tl::unexpected(reason);
  }
  return {};
}

}  // namespace quorvel::opener
