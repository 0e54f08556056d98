/*
 * Assembles the product's fixed data from arrays linked into the program, and unpacks the embedded
 * page on request. app_config decodes the icon at once but keeps the page compressed;
 * asset_content decompresses it anew at each call.
 */
#include "main/app_config.h"

#include <brotli/decode.h>

#include "platform/png.h"

extern const unsigned char quillmere_window_icon_png[];
extern const std::size_t quillmere_window_icon_png_size;
extern const unsigned char quillmere_index_html_br[];
extern const std::size_t quillmere_index_html_br_size;

namespace quillmere {

std::string app_identifier() {
  return QUILLMERE_APP_IDENTIFIER;
}

std::string page_address(std::string_view base) {
  return std::string(base) + "/demo";
}

Result<AppConfig> app_config() {
  AppConfig c;
  c.identifier = app_identifier();
  auto icon = platform::decode_png(quillmere_window_icon_png, quillmere_window_icon_png_size);
  if (!icon.ok()) return Result<AppConfig>::failure(icon.error());
  c.default_window_icon = std::move(*icon);
  // The view points into the linked array, which lasts as long as the program, so nothing is
  // copied.
  c.assets.push_back({"/index.html", "text/html",
                      std::string_view(reinterpret_cast<const char*>(quillmere_index_html_br),
                                       quillmere_index_html_br_size)});
  return c;
}

Result<std::string> asset_content(const Asset& asset) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return Result<std::string>::failure("out of memory");
  const auto* next_in = reinterpret_cast<const uint8_t*>(asset.compressed.data());
  size_t available_in = asset.compressed.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass fills at most one 4096-byte buffer: a 10000-byte page comes out as 4096, 4096 and
  // 1808 bytes.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[4096];
    uint8_t* next_out = buf;
    size_t available_out = sizeof buf;
    r = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                      nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // All the input is given at the start, so a decoder asking for more means truncated data and
  // counts as damage too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) {
    return Result<std::string>::failure("the asset " + asset.key + " is damaged");
  }
  return out;
}

}  // namespace quillmere
