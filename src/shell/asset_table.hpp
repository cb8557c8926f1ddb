#pragma once
// AssetTable: the web interface's files, compiled into the program by the asset generator
// (quorvel_embed_assets in assets.cmake). Each file is stored Brotli-compressed under its served
// path ("/" + its path below the embedded folder). The table is constant data; any thread may read
// it.

#include <cstddef>
#include <span>
#include <string_view>

namespace quorvel::shell {

struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;  // after decompression
};

// The hash sources ("'sha256-...'") of the inline scripts of one HTML page.
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  // One hash source per script file (".js"), over its text with CR LF counted as LF.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;
};

// Defined by the generated asset library that the program links (exactly one per program).
const AssetTable& embedded_assets();

}  // namespace quorvel::shell
