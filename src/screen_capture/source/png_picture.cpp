#include "screen_capture/source/png_picture.hpp"

#include <png.h>

#include <cstring>

namespace quorvel::screen_capture {

tl::expected<RgbaPicture, std::string> read_png_rgba(const std::filesystem::path& file) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) {
    std::string error = image.message;
    png_image_free(&image);
    return tl::unexpected(error);
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaPicture picture{image.width, image.height, {}};
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
    std::string error = image.message;
    png_image_free(&image);
    return tl::unexpected(error);
  }
  return picture;
}

}  // namespace quorvel::screen_capture
