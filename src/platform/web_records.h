// The plain records a web-view window deals in, read alike by the shell, by
// the window program and by the channel between them: an image, an address
// as the web view parsed it, a download, the shell's own page.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::platform {

// Decoded image: 8-bit RGBA, row-major, width * height * 4 bytes.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Whether the image's size and data agree.
inline bool valid_image(const RgbaImage& image) {
  // Rows of width * 4 bytes must fit in an int for the image libraries.
  constexpr uint32_t kIntMax = std::numeric_limits<int>::max();
  return image.width > 0 && image.height > 0 && image.width <= kIntMax / 4 &&
         image.height <= kIntMax / 4 / image.width &&
         image.pixels.size() == static_cast<size_t>(image.width) * image.height * 4;
}

// An address as the web view parsed it.
struct Url {
  std::string text;    // the parsed address written out again
  std::string scheme;  // before the first ':', lower case
};

struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  Url url;
  std::string destination;                // requested: what the shell proposes
  std::optional<std::string> saved_path;  // finished: the saved file, when there is one
  bool success = false;                   // finished
  std::optional<std::string> failure;     // finished: why it failed, when not cancelled
};

// The address of the shell's own content, served from the fallback page.
inline constexpr char kFallbackPageUrl[] = "quillmere://localhost/index.html";

struct FallbackPage {
  std::string bytes;
  std::string content_type;  // e.g. "text/html"
};

}  // namespace quillmere::platform
