#pragma once
// AssetServer answers requests for the embedded web interface from memory: it looks the path up
// with the fallbacks that let client-side routes load the index page, decompresses the file, names
// its content type and attaches the content security policy to HTML pages. It holds no GTK and
// is used by the app scheme of the shell and by the test asset server alike. Immutable after
// construction; any thread may call serve.

#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "shell/asset_table.hpp"
#include "shell/content_security_policy.hpp"

namespace quorvel::shell {

struct AssetResponse {
  std::string path;  // the served path that answered, after fallbacks
  std::string content_type;
  std::string body;
  std::string content_security_policy;  // empty for anything but HTML
};

// The content type by file name: module scripts need a JavaScript type, or WebKit refuses them.
std::string_view content_type_for(std::string_view path);

class AssetServer {
 public:
  // The table must outlive the server.
  AssetServer(const AssetTable& table, ContentSecurityPolicy policy);

  // `path` is the request's path without its query. An empty path means "/index.html"; a path
  // not in the table is tried with ".html" appended, then with "/index.html" appended, then as
  // "/index.html". Fails with a short English text when nothing matches or the stored bytes do
  // not decompress.
  tl::expected<AssetResponse, std::string> serve(std::string_view path) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;

  const AssetTable& table_;
  ContentSecurityPolicy policy_;
  std::unordered_map<std::string_view, const EmbeddedAsset*> by_path_;
  std::unordered_map<std::string_view, const PageHashes*> pages_;
};

}  // namespace quorvel::shell
