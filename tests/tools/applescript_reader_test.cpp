/*
 * Checks the AppleScript reader on single string literals and on whole scripts. Literals made by
 * quote() must read back unchanged, for fixed texts and for generated ones. Scripts must parse to
 * values equal to those built here by hand, and near misses must be refused with an explanation.
 * The last test covers the opposite direction, the text printed for a pressed button or a chosen
 * folder.
 */
#include "applescript_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "main/notifications.h"

namespace quillmere::applescript {
namespace {

// The program's own quoting: backslashes doubled first, then double quotes
// escaped; everything else, line feeds included, left as it is.
std::string quote(const std::string& text) {
  std::string out = "\"";
  // One pass over the original characters, so a backslash added in front of a quote is not doubled
  // again. A backslash followed by a quote becomes four characters between the outer quotes.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const std::string kWelcomeText =
    "Where should Quillmere save the images and videos you make?\n\nSuggested: "
    "~/Pictures/Quillmere\n\nYou can change this later from the Quillmere icon in the menu bar.";

// A failed ASSERT leaves only this helper, so a caller's loop still goes on to its next text.
void expect_round_trip(const std::string& text) {
  std::string literal = quote(text);
  auto read = read_string_literal(literal, 0);
  ASSERT_TRUE(read.ok()) << "literal " << literal << ": " << read.error();
  EXPECT_EQ(read->text, text) << "literal " << literal;
  // The end is the offset just after the closing quote, which for a literal on its own is its
  // whole length.
  EXPECT_EQ(read->end, literal.size()) << "literal " << literal;
}

TEST(AppleScriptLiteral, ReadsBackWhatTheProgramQuoted) {
  const std::vector<std::string> texts = {
      "",
      "Use this folder",
      "He said \"hi\"",
      "\\",
      "\\\"",
      "x\\",
      "\"\"\"",
      "\\\\\"\\",
      "a\nb\n\n",
      "\r\n\t",
      "\\n is not a line feed, nor is \\t a tab",
      "Choose another folder\u2026 \u00b7 \u65e5\u672c \U0001F5BC",
      kWelcomeText,
  };
  for (const auto& text : texts) expect_round_trip(text);

  // Many texts made of the characters that matter to the escaping.
  const std::vector<std::string> alphabet = {"\"", "\\", "n", "t", "r", "\n", "a", " ", "\u2026"};
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 500; ++i) {
    std::string text;
    // The count is drawn once, when the loop starts, and is in pieces rather than bytes, since the
    // ellipsis takes several bytes. A count of 0 tries the empty text.
    for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n) {
      text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    }
    expect_round_trip(text);
  }
}

TEST(AppleScriptLiteral, ReadsInsideLargerTextAndDecodesAppleScriptEscapes) {
  std::string script = "display alert " + quote("a \"b\"") + " message \"m\"";
  // "display alert " is 14 characters long, so reading starts at the opening quote of the title.
  auto read = read_string_literal(script, 14);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->text, "a \"b\"");
  // The end counts from the start of the script, not from the literal, so a caller can carry on
  // reading from it directly.
  EXPECT_EQ(script.substr(read->end), " message \"m\"");

  // The raw string hands the reader a backslash and a letter for each escape, while the expected
  // text below holds the real tab, carriage return and line feed.
  auto escapes = read_string_literal(R"("1\t2\r3\n4\"5\\6")", 0);
  ASSERT_TRUE(escapes.ok()) << escapes.error();
  EXPECT_EQ(escapes->text, "1\t2\r3\n4\"5\\6");
}

TEST(AppleScriptLiteral, RefusesWhatIsNotAStringLiteral) {
  // In order: nothing at all, no opening quote, no closing quote, a backslash with nothing after
  // it, a last quote that is escaped and so closes nothing, and two escapes that are not known.
  for (std::string bad : {"", "abc", "\"abc", "\"abc\\", "\"abc\\\"", "\"a\\x\"", "\"\\u0041\""}) {
    EXPECT_FALSE(read_string_literal(bad, 0).ok()) << bad;
  }
  // The literal is three characters long, so offset 3 leaves nothing to read.
  EXPECT_FALSE(read_string_literal("\"a\"", 3).ok()) << "start past the end";
}

// The expected value for an alert whose one button is OK. A script that spells out the button and
// one that leaves it out must both parse to this.
Dialog alert(std::string title, std::string message) {
  Dialog d;
  d.kind = DialogKind::alert;
  d.text = std::move(title);
  d.message = std::move(message);
  d.buttons = {"OK"};
  d.default_button = 0;
  return d;
}

// Button positions count from 0 here but from 1 in a script: "default button 2" of No and Yes is
// expected as 1. An empty optional means that the dialog has no such button.
Dialog dialog(std::string text, std::vector<std::string> buttons,
              std::optional<std::size_t> default_button, std::optional<std::size_t> cancel_button,
              bool button_returned_only, std::string title = "") {
  Dialog d;
  d.text = std::move(text);
  d.title = std::move(title);
  d.buttons = std::move(buttons);
  d.default_button = default_button;
  d.cancel_button = cancel_button;
  d.button_returned_only = button_returned_only;
  return d;
}

struct ParseCase {
  const char* name;
  std::string script;
  Script expected;
};

TEST(AppleScriptParse, ReadsTheFormsTheProgramSendsAndTheirGeneralShape) {
  // Line feed, quotes, backslash and a non-ASCII character together show that escaping also holds
  // inside a complete script.
  const std::string message = "Port 50109 is busy:\n\"node\" said \\ \"no\" \u2026";
  const std::string folder = "/home/a \"b\"/Pictures\\x";
  // A dialog that lists no buttons gets Cancel and OK, with OK as default and Cancel as the cancel
  // button. One that lists its own has no default unless the script gives one, and a button called
  // Cancel cancels unless the script picks another.
  const std::vector<ParseCase> cases = {
      {"alert as sent",
       "display alert " + quote("Quillmere couldn't start") + " message " + quote(message) +
           " buttons {\"OK\"} default button \"OK\"",
       alert("Quillmere couldn't start", message)},
      {"welcome dialog as sent",
       "button returned of (display dialog " + quote(kWelcomeText) +
           " with title \"Welcome to Quillmere\" buttons {\"Quit\", \"Choose another "
           "folder\u2026\", \"Use this folder\"} default button \"Use this folder\" cancel "
           "button \"Quit\")",
       dialog(kWelcomeText, {"Quit", "Choose another folder\u2026", "Use this folder"}, 2, 0, true,
              "Welcome to Quillmere")},
      {"folder chooser as sent",
       "POSIX path of (choose folder with prompt " +
           quote("Choose where Quillmere saves your images and videos") +
           " default location (POSIX file " + quote(folder) + "))",
       FolderChoice{"Choose where Quillmere saves your images and videos", folder}},
      {"dialog with the standard buttons", "display dialog \"Hi\"",
       dialog("Hi", {"Cancel", "OK"}, 1, 0, false)},
      {"any order, any case, button by number",
       "Display Dialog \"Hi\" buttons {\"No\",\"Yes\"} default button 2 with title \"T\"",
       dialog("Hi", {"No", "Yes"}, 1, std::nullopt, false, "T")},
      {"a button named Cancel cancels", "display dialog \"Hi\" buttons {\"Cancel\", \"Go\"}",
       dialog("Hi", {"Cancel", "Go"}, std::nullopt, 0, false)},
      {"a named cancel button wins",
       "display dialog \"Hi\" buttons {\"Cancel\", \"Go\"} cancel button \"Go\"",
       dialog("Hi", {"Cancel", "Go"}, std::nullopt, 1, false)},
      {"without parentheses, line end after", "button returned of display dialog \"Hi\"\n",
       dialog("Hi", {"Cancel", "OK"}, 1, 0, true)},
      {"alert without message", "display alert \"T\"", alert("T", "")},
      {"plain chooser", "POSIX path of (choose folder)", FolderChoice{"", std::nullopt}},
      {"chooser parameters swapped, no parentheses",
       "POSIX path of choose folder default location POSIX file \"/x\" with prompt \"p\"",
       FolderChoice{"p", "/x"}},
      {"notification as sent", notification_script({"Image ready", message, "/p.png", "p.png"}),
       Notification{message, "Quillmere", "Image ready"}},
      {"notification, subtitle first", "display notification \"t\" subtitle \"s\"",
       Notification{"t", "", "s"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_script(c.script);
    // Stops the test at the first refused script, because the comparison below needs a parsed
    // value.
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
    EXPECT_TRUE(*parsed == c.expected) << c.name;
  }
}

TEST(AppleScriptParse, RefusesEverythingElse) {
  // Button numbers start at 1, so a dialog with one button refuses both 0 and 2. The alert that
  // names Cancel fails because its only button is OK.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"another command", "do shell script \"rm -rf ~\""},
      {"four buttons", "display dialog \"a\" buttons {\"1\", \"2\", \"3\", \"4\"}"},
      {"no buttons", "display dialog \"a\" buttons {}"},
      {"default not a button", "display dialog \"a\" buttons {\"A\"} default button \"B\""},
      {"default number too big", "display dialog \"a\" buttons {\"A\"} default button 2"},
      {"default number zero", "display dialog \"a\" buttons {\"A\"} default button 0"},
      {"cancel not a button", "display alert \"a\" cancel button \"Cancel\""},
      {"parameter twice", "display dialog \"a\" with title \"x\" with title \"y\""},
      {"two statements", "display alert \"a\"\ndisplay alert \"b\""},
      {"trailing words", "display alert \"a\" as critical"},
      {"message on a dialog", "display dialog \"a\" message \"m\""},
      {"title on an alert", "display alert \"a\" with title \"t\""},
      {"chooser without POSIX path of", "choose folder with prompt \"p\""},
      {"location without POSIX file", "POSIX path of (choose folder default location \"/tmp\")"},
      {"unclosed parenthesis", "button returned of (display dialog \"a\""},
      {"unknown escape", "display dialog \"a\\q\""},
      {"unterminated literal", "display dialog \"a"},
      {"typographic quotes", "display dialog \u201ca\u201d"},
      {"text not a literal", "display dialog a"},
      {"notification without text", "display notification with title \"t\""},
      {"notification subtitle twice", "display notification \"t\" subtitle \"a\" subtitle \"b\""},
      {"notification with buttons", "display notification \"t\" buttons {\"Open\"}"},
      {"button returned of a notification", "button returned of (display notification \"t\")"},
  };
  for (const auto& [name, script] : cases) {
    auto parsed = parse_script(script);
    EXPECT_FALSE(parsed.ok()) << name;
    // The error is asked for only after a refusal, so a script accepted by mistake is reported by
    // the check above and the loop continues.
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().empty()) << name;
    }
  }
}

TEST(AppleScriptResult, PrintsWhatOsascriptPrints) {
  auto welcome = parse_script(
      "button returned of (display dialog \"x\" buttons {\"Quit\", \"Use this folder\"})");
  ASSERT_TRUE(welcome.ok()) << welcome.error();
  // The script asked for "button returned of", so the bare name is printed. The alert below did
  // not, and its answer keeps the "button returned:" label.
  EXPECT_EQ(dialog_result(std::get<Dialog>(*welcome), 1), "Use this folder\n");
  EXPECT_EQ(dialog_result(alert("T", "M"), 0), "button returned:OK\n");
  // A folder is printed with a slash at its end, and the root, which already ends in one, gets no
  // second.
  EXPECT_EQ(folder_result("/home/a/Pictures"), "/home/a/Pictures/\n");
  EXPECT_EQ(folder_result("/"), "/\n");
}

}  // namespace
}  // namespace quillmere::applescript
