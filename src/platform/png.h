#pragma once

#include <cstddef>
#include <string>

#include "platform/result.h"
#include "platform/shell.h"

namespace quillmere::platform {

// Decodes a PNG held in memory to 8-bit RGBA.
Result<RgbaImage> decode_png(const unsigned char* data, std::size_t size);

// Writes 8-bit RGBA pixels as a PNG file.
Status write_png(const RgbaImage& image, const std::string& path);

}  // namespace quillmere::platform
