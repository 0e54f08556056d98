// The strict JSON reader under the program's own readers of JSON text (the
// settings file, the server's job lines). It knows the grammar; each caller
// keeps its own rules: which keys it takes, what their values may be, what a
// repeated key does. Written by hand because those rules are the callers'
// own and the program has no JSON library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// What a \u0000 escape in a string does: a NUL in the decoded text, or the
// string is refused (where no argument or notification could carry it).
enum class NulEscape { Kept, Refused };

// No bound on nesting but the text's length (skip_value keeps one byte for
// each level, never a stack frame).
inline constexpr size_t kAnyDepth = SIZE_MAX;

// A cursor over JSON text. Each reading function consumes what it reads and
// says whether it was there; after a false the position is of no use, as the
// callers give up on the whole text.
class JsonReader {
 public:
  JsonReader(std::string_view text, NulEscape nul) : s_(text), nul_(nul) {}

  // The whole text one object, JSON white space around it allowed and
  // nothing else, and valid UTF-8. Each member's key goes to `member`, the
  // cursor standing at its value, which `member` must read; key_exact is
  // false when the key holds a lone surrogate escape.
  bool whole_object(const std::function<bool(const std::string& key, bool key_exact)>& member);

  bool next_is(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // Space, tab, line feed, carriage return: JSON's white space, nothing more.
  void skip_ws();
  bool eat(char c);
  bool literal(std::string_view word);
  // A run of ASCII digits, empty when there is none.
  std::string_view digits();
  // A string; its decoded UTF-8 goes to *out when given. A lone surrogate
  // escape, which no UTF-8 text can carry, becomes U+FFFD there and makes
  // *exact false when given.
  bool string(std::string* out, bool* exact = nullptr);
  // JSON's number grammar; the magnitude is never looked at.
  bool number();
  // Any JSON value inside at most max_depth arrays and objects (0: a string,
  // number, true, false or null only), checked for being JSON and forgotten.
  bool skip_value(size_t max_depth);

 private:
  bool after_value(std::string& open);
  bool object_key();
  bool scalar();
  std::optional<uint32_t> hex4();

  std::string_view s_;
  size_t i_ = 0;
  NulEscape nul_;
};

}  // namespace quillmere
