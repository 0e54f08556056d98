/*
 * Checks and reads JSON in one forward pass, with a single cursor, i_, that the methods share.
 * whole_object walks the outer object and hands each key to a callback, which must take the value
 * through the same reader before the walk goes on. Values nobody wants are checked by skip_value,
 * which builds nothing from them. A false result generally leaves the cursor where reading
 * stopped, so callers give up rather than retry.
 */
#include "main/json_reader.h"

#include "main/text.h"

namespace quillmere {

namespace {

// Takes no surrogates: string() has replaced them by then. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool JsonReader::whole_object(
    const std::function<bool(const std::string& key, bool key_exact)>& member) {
  // Checked once for the whole text, so string() can copy bytes from 0x80 up as they are.
  if (!text::is_valid_utf8(s_)) return false;
  skip_ws();
  if (!eat('{')) return false;
  skip_ws();
  if (!eat('}')) {
    for (;;) {
      std::string key;
      bool key_exact = true;
      if (!string(&key, &key_exact)) return false;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      if (!member(key, key_exact)) return false;
      skip_ws();
      if (eat('}')) break;
      if (!eat(',')) return false;
      // A key must follow the comma, so {"a":1,} fails at the closing brace.
      skip_ws();
    }
  }
  skip_ws();
  return i_ == s_.size();
}

void JsonReader::skip_ws() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
    ++i_;
  }
}

bool JsonReader::eat(char c) {
  if (!next_is(c)) return false;
  ++i_;
  return true;
}

// Does not look at what follows the word: "nullx" matches here and fails when the caller looks for
// "," or "}".
bool JsonReader::literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) return false;
  i_ += word.size();
  return true;
}

std::string_view JsonReader::digits() {
  const size_t start = i_;
  while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  return s_.substr(start, i_ - start);
}

// Appends to out without clearing it, and a failure may leave part of the text there. exact is
// only ever set to false, so the caller starts it at true.
bool JsonReader::string(std::string* out, bool* exact) {
  if (!eat('"')) return false;
  for (;;) {
    if (i_ >= s_.size()) return false;
    const unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '"') return true;
    if (c < 0x20) return false;  // control characters must be escaped
    if (c != '\\') {
      if (out) out->push_back(static_cast<char>(c));
      continue;
    }
    if (i_ >= s_.size()) return false;
    const char e = s_[i_++];
    const std::string_view plain_from = "\"\\/bfnrt";
    const std::string_view plain_to = "\"\\/\b\f\n\r\t";
    if (auto at = plain_from.find(e); at != std::string_view::npos) {
      if (out) out->push_back(plain_to[at]);
      continue;
    }
    if (e != 'u') return false;
    auto unit = hex4();
    if (!unit) return false;
    uint32_t code = *unit;
    if (code >= 0xD800 && code <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
      const size_t back = i_;
      i_ += 2;
      auto low = hex4();
      if (!low) return false;
      if (*low >= 0xDC00 && *low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        i_ = back;  // the next escape is read on its own
      }
    }
    if (code == 0 && nul_ == NulEscape::Refused) return false;
    if (code >= 0xD800 && code <= 0xDFFF) {
      if (exact) *exact = false;
      code = 0xFFFD;
    }
    if (out) append_utf8(*out, code);
  }
}

std::optional<uint32_t> JsonReader::hex4() {
  if (s_.size() - i_ < 4) return std::nullopt;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const char h = s_[i_++];
    v <<= 4;
    if (h >= '0' && h <= '9') {
      v |= static_cast<uint32_t>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      v |= static_cast<uint32_t>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      v |= static_cast<uint32_t>(h - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

bool JsonReader::number() {
  const size_t start = i_;
  eat('-');
  // A leading zero stands alone: "01" stops after the 0, and the 1 left over fails in the caller.
  if (!eat('0') && digits().empty()) {
    i_ = start;
    return false;
  }
  if (eat('.') && digits().empty()) return false;
  if (eat('e') || eat('E')) {
    if (!eat('+')) eat('-');
    if (digits().empty()) return false;
  }
  return true;
}

bool JsonReader::skip_value(size_t max_depth) {
  // Kept here instead of recursing, so deep nesting costs one byte a level and no call stack. With
  // max_depth 0 even an empty array is refused.
  std::string open;  // '{' or '[' for each container entered
  for (;;) {
    skip_ws();
    const bool object = next_is('{');
    if (object || next_is('[')) {
      if (open.size() == max_depth) return false;
      ++i_;
      skip_ws();
      if (eat(object ? '}' : ']')) {
        if (!after_value(open)) return false;
      } else {
        open.push_back(object ? '{' : '[');
        if (object && !object_key()) return false;
        continue;
      }
    } else {
      if (!scalar()) return false;
      if (!after_value(open)) return false;
    }
    if (open.empty()) return true;
  }
}

// After a value inside containers: closes what ends here, and stands before
// the next value. True when the walk may go on.
bool JsonReader::after_value(std::string& open) {
  // One value may end several containers: after the 2 in [1,{"a":2}] both "}" and "]" are closed
  // here, and open is empty.
  for (;;) {
    if (open.empty()) return true;
    skip_ws();
    if (eat(',')) {
      skip_ws();
      return open.back() == '[' || object_key();
    }
    if (!eat(open.back() == '{' ? '}' : ']')) return false;
    open.pop_back();
  }
}

bool JsonReader::object_key() {
  if (!string(nullptr)) return false;
  skip_ws();
  return eat(':');
}

bool JsonReader::scalar() {
  if (next_is('"')) return string(nullptr);
  // A literal that does not match leaves the cursor in place, so each alternative starts at the
  // same character.
  return literal("true") || literal("false") || literal("null") || number();
}

}  // namespace quillmere
