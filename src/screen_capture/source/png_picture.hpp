#pragma once
// Reading a PNG file into R, G, B, A rows (8 bits a channel, whatever the file holds). Blocks;
// any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quorvel::screen_capture {

struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height pixels, rows top to bottom without gaps
};

// The error is libpng's text.
tl::expected<RgbaPicture, std::string> read_png_rgba(const std::filesystem::path& file);

}  // namespace quorvel::screen_capture
