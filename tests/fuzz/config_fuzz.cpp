// The settings reader on any bytes: it never crashes, accepts only UTF-8, and
// whatever it accepts survives a save: the written text reads back the same.
// Where nlohmann's document parser takes the text too, the values agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "main/config.h"
#include "main/text.h"

namespace {

using quillmere::Config;

void check(bool ok) {
  if (!ok) std::abort();
}

// What the document parser holds for a known key: absent for a missing key
// or null, the text for a string.
std::optional<std::string> member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  check(it->is_string());
  return it->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Config> parsed = quillmere::parse_config(text);
  if (!parsed) return 0;

  check(quillmere::text::is_valid_utf8(text));

  std::string saved = quillmere::config_text(*parsed);
  std::optional<Config> again = quillmere::parse_config(saved);
  check(again.has_value());
  check(*again == *parsed);
  check(quillmere::config_text(*again) == saved);

  // The reader refuses a repeated known key, so the document parser, which
  // would keep the last of them, sees the very values the reader took.
  // The document parser refuses what the reader lets pass in keys it skips
  // (numbers beyond double range, lone surrogates): nothing to compare then.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  check(doc.is_object());
  check(member(doc, "outputDir") == parsed->outputDir);
  check(member(doc, "ltxBin") == parsed->ltxBin);
  check(member(doc, "h3Bin") == parsed->h3Bin);
  return 0;
}
