// Text rules shared by the dialog runner and the probe: UTF-8 checks and
// repair, Unicode white space, and the strict 16-bit number form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::text {

bool is_valid_utf8(std::string_view bytes);
// Every maximal invalid sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Unicode White_Space removed from both ends; the input must be valid UTF-8.
std::string_view trim(std::string_view utf8);
// Words split at runs of Unicode white space; the input must be valid UTF-8.
std::vector<std::string_view> split_whitespace(std::string_view utf8);
// An optional "+" and one or more decimal digits, at most 65535; nothing else.
std::optional<uint16_t> parse_u16(std::string_view s);

}  // namespace quillmere::text
