/*
 * Checks that text placed in AppleScript source stays one string literal, both alone and inside
 * the alert and folder chooser scripts.
 */
#include "main/applescript.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Escaping quotes first would double the backslashes just added, and the quote would then end the
// literal early. Line breaks and UTF-8 bytes pass unchanged.
TEST(AppleScript, QuoteEscapesBackslashesBeforeQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"He said \"hi\"", "\"He said \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"\\\"", "\"\\\\\\\"\""},  // backslash then quote: three backslashes, then the quote
      {"line\nbreak \xC3\xA9", "\"line\nbreak \xC3\xA9\""},
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(applescript_quote(in), out) << in;
}

TEST(AppleScript, ScriptTexts) {
  EXPECT_EQ(alert_script("T", "two\nlines"),
            "display alert \"T\" message \"two\nlines\" buttons {\"OK\"} default button \"OK\"");
  EXPECT_EQ(choose_folder_script("Pick", "/a \"b\""),
            "POSIX path of (choose folder with prompt \"Pick\" default location (POSIX file "
            "\"/a \\\"b\\\"\"))");
}

}  // namespace
}  // namespace quillmere
