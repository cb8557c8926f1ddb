/*
 * Turns a request path into a complete response. The constructor indexes the table's assets and
 * page hashes by path; serve tries its candidate paths through find, decompresses the first hit
 * and adds the policy if it is HTML. The content type and the HTML test follow the asset that was
 * found, not the path requested, so a route answered by the index page still arrives as HTML with
 * its policy. The indexes point into the table instead of copying it.
 */
#include "shell/asset_server.hpp"

#include <brotli/decode.h>

#include <array>

namespace quorvel::shell {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".map", "application/json"},
  }};
  // The comparison is case-sensitive and looks only at the end, so "app.js.map" gets the type of
  // ".map".
  for (const auto& [suffix, type] : kTypes) {
    if (ends_with(path, suffix)) return type;
  }
  return "application/octet-stream";
}

AssetServer::AssetServer(const AssetTable& table, ContentSecurityPolicy policy)
    : table_(table), policy_(std::move(policy)) {
  for (const auto& asset : table_.assets) by_path_.emplace(asset.path, &asset);
  for (const auto& page : table_.page_hashes) pages_.emplace(page.path, &page);
}

const EmbeddedAsset* AssetServer::find(std::string_view path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

tl::expected<AssetResponse, std::string> AssetServer::serve(std::string_view path) const {
  std::string requested = path.empty() ? std::string("/index.html") : std::string(path);
  const EmbeddedAsset* asset = nullptr;
  // "/chat" is tried as "/chat", "/chat.html", "/chat/index.html" and "/index.html". A missing
  // "/x.js" thus also gets the index page, and the lookup fails only if the table has no
  // "/index.html".
  for (const std::string& candidate :
       {requested, requested + ".html", requested + "/index.html", std::string("/index.html")}) {
    if ((asset = find(candidate))) break;
  }
  if (!asset) return tl::unexpected("asset not found: " + requested);

  AssetResponse response;
  response.path = std::string(asset->path);
  response.content_type = std::string(content_type_for(asset->path));
  response.body.resize(asset->size);
  // Holds the buffer's capacity going in and the number of bytes written coming out; the second
  // test refuses data shorter than the table says.
  std::size_t size = asset->size;
  if (BrotliDecoderDecompress(asset->compressed_size, asset->compressed, &size,
                              reinterpret_cast<uint8_t*>(response.body.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset->size) {
    return tl::unexpected("asset does not decompress: " + response.path);
  }
  if (ends_with(asset->path, ".html")) {
    std::span<const std::string_view> page_hashes;
    // A page without an entry still gets a policy, with an empty list of page hashes.
    if (auto it = pages_.find(asset->path); it != pages_.end()) page_hashes = it->second->hashes;
    response.content_security_policy =
        policy_header(policy_, table_.script_hashes, page_hashes);
  }
  return response;
}

}  // namespace quorvel::shell
