/*
 * Converts between PNG data and tightly packed RGBA pixels, four bytes each, through libpng's
 * simplified png_image interface. Both directions report failure with libpng's own message.
 */
#include "platform/png.h"

#include <png.h>

#include <cstring>

namespace quillmere::platform {

Result<RgbaImage> decode_png(const unsigned char* data, std::size_t size) {
  png_image image;
  // libpng requires a zeroed struct with its version set before reading begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    return Result<RgbaImage>::failure(std::string("the icon image cannot be decoded: ") +
                                      image.message);
  }
  // Set before the size is computed, since PNG_IMAGE_SIZE depends on the format: 2 by 3 pixels
  // give 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Result<RgbaImage>::failure("the icon image cannot be decoded: " + message);
  }
  return out;
}

Status write_png(const RgbaImage& image, const std::string& path) {
  // libpng is not told the buffer's length, so a short one would be read past its end.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return "the image's size and pixels disagree";
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // The zeros mean no conversion to 8 bits and rows without padding.
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return "the image cannot be written: " + message;
  }
  return {};
}

}  // namespace quillmere::platform
