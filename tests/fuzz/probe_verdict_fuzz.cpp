// The probe's verdict on any answer, against a plain reading of the rules
// over code points decoded by iconv: not UTF-8 is false; the second word at
// Unicode white space must be 200 (an optional "+", digits only); the body
// after the first blank line must hold the product name.
#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "main/server.h"

namespace {

std::optional<std::u32string> decode(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
  std::u32string out(bytes.size(), U'\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* o = reinterpret_cast<char*>(out.data());
  size_t out_left = out.size() * sizeof(char32_t);
  size_t r = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left / sizeof(char32_t));
  return out;
}

bool white_space(char32_t c) {
  static const std::u32string_view kWhiteSpace =
      U"\u0009\u000A\u000B\u000C\u000D\u0020\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004"
      U"\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
  return kWhiteSpace.find(c) != std::u32string_view::npos;
}

bool reference(std::string_view bytes) {
  auto text = decode(bytes);
  if (!text) return false;

  std::vector<std::u32string> words(1);
  for (char32_t c : *text) {
    if (!white_space(c)) {
      words.back() += c;
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  if (words.back().empty()) words.pop_back();
  if (words.size() < 2) return false;
  std::u32string status = words[1];
  if (status.starts_with(U'+')) status.erase(0, 1);
  if (status.empty() || !std::all_of(status.begin(), status.end(),
                                     [](char32_t c) { return c >= U'0' && c <= U'9'; })) {
    return false;
  }
  status.erase(0, std::min(status.find_first_not_of(U'0'), status.size()));
  if (status != U"200") return false;

  auto blank = text->find(U"\r\n\r\n");
  if (blank == std::u32string::npos) return false;
  return text->find(U"Quillmere", blank + 4) != std::u32string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view response(reinterpret_cast<const char*>(data), size);
  if (quillmere::probe_verdict(response) != reference(response)) std::abort();
  return 0;
}
