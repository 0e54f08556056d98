/*
 * Runs tables of JSON text through JsonReader, a new reader for each case, to pin down how strings
 * are decoded and how whole values are skipped. String cases go through decode(), which folds the
 * reader's answer, the text and the exact flag into one optional, so that one comparison covers
 * them. Skip cases compare only whether the value was accepted.
 */
#include "main/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmere {
namespace {

struct Decoded {
  std::string text;
  bool exact = true;
  bool operator==(const Decoded&) const = default;
};

std::optional<Decoded> decode(std::string_view json, NulEscape nul) {
  JsonReader in(json, nul);
  Decoded d;
  // A refused string gives nullopt whatever was already written to d, so partial text is not
  // checked.
  if (!in.string(&d.text, &d.exact)) return std::nullopt;
  return d;
}

TEST(JsonReader, StringsDecodeToUtf8AndSayWhatTheyCouldNotCarry) {
  const std::string nul(1, '\0');
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* json;
    NulEscape nul;
    std::optional<Decoded> expected;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\tz")", NulEscape::Kept, Decoded{"a\"\\/\b\f\n\r\tz", true}},
      {R"("\u00e9\u20AC\ud83d\ude00")", NulEscape::Kept,
       Decoded{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true}},
      {R"("a\u0000b")", NulEscape::Kept, Decoded{"a" + nul + "b", true}},
      {R"("a\u0000b")", NulEscape::Refused, std::nullopt},
      {R"("\ud800")", NulEscape::Refused, Decoded{fffd, false}},
      {R"("\udc00\ud83d")", NulEscape::Kept, Decoded{fffd + fffd, false}},
      // A high surrogate before an escape that is no low one: each read on its own.
      {R"("\ud800\u0041")", NulEscape::Kept, Decoded{fffd + "A", false}},
      {R"("\ud800\u00")", NulEscape::Kept, std::nullopt},
      {R"("\x")", NulEscape::Kept, std::nullopt},
      {R"("\u12G4")", NulEscape::Kept, std::nullopt},
      {"\"a\tb\"", NulEscape::Kept, std::nullopt},
      {R"("unclosed)", NulEscape::Kept, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.json, c.nul), c.expected) << c.json;
  }
}

TEST(JsonReader, SkippedValuesKeepTheDepthBoundAndTheNulRule) {
  struct Case {
    const char* json;
    size_t max_depth;
    NulEscape nul;
    bool ok;
  };
  // Depth counts open containers: {"a":[]} nests two, so a bound of 1 refuses it and 2 lets it
  // pass, while a bare number needs 0.
  const Case cases[] = {
      {R"(-1.5e+3)", 0, NulEscape::Refused, true},
      {R"({})", 0, NulEscape::Kept, false},
      {R"([])", 0, NulEscape::Kept, false},
      {R"({"a":[]})", 1, NulEscape::Kept, false},
      {R"({"a":[]})", 2, NulEscape::Kept, true},
      {R"([1, {"a": null}, "x"])", 2, NulEscape::Kept, true},
      {R"([1,])", kAnyDepth, NulEscape::Kept, false},
      {R"(["\u0000"])", 1, NulEscape::Kept, true},
      {R"(["\u0000"])", 1, NulEscape::Refused, false},
      {R"({"\u0000":1})", 1, NulEscape::Refused, false},
  };
  for (const auto& c : cases) {
    JsonReader in(c.json, c.nul);
    EXPECT_EQ(in.skip_value(c.max_depth), c.ok) << c.json;
  }
}

}  // namespace
}  // namespace quillmere
