#pragma once

#include <cstddef>

#include "platform/result.h"
#include "platform/shell.h"

namespace quillmere::platform {

// Decodes a PNG held in memory to 8-bit RGBA.
Result<RgbaImage> decode_png(const unsigned char* data, std::size_t size);

}  // namespace quillmere::platform
