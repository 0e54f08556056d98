/*
 * Turns one AppleScript statement into a Script value and formats the text osascript would print
 * for the user's answer. parse_script works in two passes: tokenize cuts the source into tokens
 * that own their text, then Parser walks them from left to right. The parsing steps return plain
 * values rather than results; a failure is kept in error_, after which no more tokens are
 * consumed, and script() turns it into a failed Result. Button references are held back as tokens
 * until the clauses have been read and only then become zero-based indexes.
 */
#include "applescript_reader.h"

#include <charconv>
#include <initializer_list>

namespace quillmere::applescript {

namespace {

using Error = std::optional<std::string>;

Result<Literal> literal_error(std::string message, std::size_t offset) {
  return Result<Literal>::failure(message + " at offset " + std::to_string(offset));
}

// The offset counts bytes from the start of the source and is used for error messages. Digits stay
// as text here, so a number too large to convert is refused in resolve() and not while tokenizing.
struct Token {
  enum class Kind { word, integer, string, punct };
  Kind kind;
  std::string text;  // the word, the digits, the string's value or the punctuation
  std::size_t offset;
};

bool is_word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Also true when i is already at the end, which lets a script finish with a line end.
bool only_blanks_from(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    if (!is_blank(s[i])) return false;
  }
  return true;
}

// AppleScript keywords are case-insensitive; only ASCII letters occur in them.
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Bytes outside ASCII are accepted only inside string literals; anywhere else they reach the last
// branch and are refused.
Result<std::vector<Token>> tokenize(std::string_view s) {
  using R = Result<std::vector<Token>>;
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '\n' || c == '\r') {
      // A line end separates statements; only one statement is understood.
      if (!tokens.empty() && !only_blanks_from(s, i)) {
        // Leading line ends pass because there is no token yet, trailing ones because only blanks
        // follow. With "display dialog" on one line and its text on the next, the line end at
        // offset 14 is refused.
        return R::failure("only one statement is understood (line end at offset " +
                          std::to_string(i) + ")");
      }
      ++i;
    } else if (c == '"') {
      auto lit = read_string_literal(s, i);
      if (!lit.ok()) return R::failure(lit.error());
      tokens.push_back({Token::Kind::string, std::move(lit->text), i});
      // Literal::end lies just past the closing quote, so scanning resumes there and quotes
      // escaped inside the literal are not seen again.
      i = lit->end;
    } else if (is_word_start(c)) {
      std::size_t start = i;
      while (i < s.size() && (is_word_start(s[i]) || is_digit(s[i]))) ++i;
      tokens.push_back({Token::Kind::word, std::string(s.substr(start, i - start)), start});
    } else if (is_digit(c)) {
      std::size_t start = i;
      while (i < s.size() && is_digit(s[i])) ++i;
      tokens.push_back({Token::Kind::integer, std::string(s.substr(start, i - start)), start});
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == ',') {
      tokens.push_back({Token::Kind::punct, std::string(1, c), i});
      ++i;
    } else {
      return R::failure("unexpected character at offset " + std::to_string(i));
    }
  }
  return tokens;
}

// Recursive descent over the tokens, with pos_ as the next one to read. The accept_ methods
// consume on a match and otherwise return false without moving; the expect_ methods record an
// error instead. An object is good for one call of script(), since pos_ and error_ are not reset.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::size_t source_size)
      : tokens_(std::move(tokens)), source_size_(source_size) {}

  Result<Script> script() {
    // A placeholder: each branch below either replaces it or records an error, so this empty
    // choice is not returned.
    Script result = FolderChoice{};
    if (accept_words({"button", "returned", "of"})) {
      bool paren = accept_punct('(');
      Dialog d = display();
      d.button_returned_only = true;
      if (paren) expect_punct(')');
      result = std::move(d);
    } else if (accept_words({"posix", "path", "of"})) {
      bool paren = accept_punct('(');
      result = choose_folder();
      if (paren) expect_punct(')');
    } else if (accept_words({"display", "notification"})) {
      result = notification();
    } else if (peek_word("display")) {
      // The word is only peeked at because display() consumes it itself, as it must after "button
      // returned of" too. The notification is tried earlier, since display() accepts nothing but
      // alert or dialog after that word.
      result = display();
    } else {
      fail(
          "only display alert, display dialog, display notification and choose folder are "
          "understood");
    }
    // Clauses end at the first token they don't know, so leftovers such as a misspelt clause or an
    // extra ")" are caught here.
    if (!error_ && pos_ < tokens_.size()) fail_here("unexpected");
    if (error_) return Result<Script>::failure(*error_);
    return result;
  }

 private:
  Dialog display() {
    Dialog d;
    expect_word("display");
    if (accept_words({"alert"})) {
      d.kind = DialogKind::alert;
    } else if (accept_words({"dialog"})) {
      d.kind = DialogKind::dialog;
    } else {
      fail_here("expected alert or dialog");
    }
    d.text = expect_string();

    bool has_message = false, has_title = false, has_buttons = false, has_default = false,
         has_cancel = false;
    // Kept unresolved because "default button" may come before "buttons" in the statement, when
    // the names to look up are not known yet.
    std::optional<Token> default_ref, cancel_ref;
    while (!error_) {
      if (d.kind == DialogKind::alert && accept_words({"message"})) {
        once(has_message, "message");
        d.message = expect_string();
      } else if (d.kind == DialogKind::dialog && accept_words({"with", "title"})) {
        once(has_title, "with title");
        d.title = expect_string();
      } else if (accept_words({"buttons"})) {
        once(has_buttons, "buttons");
        d.buttons = string_list();
      } else if (accept_words({"default", "button"})) {
        once(has_default, "default button");
        default_ref = button_ref();
      } else if (accept_words({"cancel", "button"})) {
        once(has_cancel, "cancel button");
        cancel_ref = button_ref();
      } else {
        break;
      }
    }
    if (error_) return d;

    // The default button is set here only together with the built-in buttons. A statement that
    // lists its own buttons and names no default leaves default_button empty.
    if (!has_buttons) {
      if (d.kind == DialogKind::alert) {
        d.buttons = {"OK"};
        d.default_button = 0;
      } else {
        d.buttons = {"Cancel", "OK"};
        d.default_button = 1;
      }
    }
    if (d.buttons.size() > 3) fail("at most three buttons are allowed");
    // An explicit reference replaces the built-in default: "default button 1" without a "buttons"
    // clause changes a dialog's default from index 1 (OK) to 0 (Cancel).
    if (default_ref) d.default_button = resolve(d.buttons, *default_ref);
    if (cancel_ref) d.cancel_button = resolve(d.buttons, *cancel_ref);
    // A dialog's button named "Cancel" cancels unless another one is named.
    if (d.kind == DialogKind::dialog && !cancel_ref) {
      // The comparison is exact, so a button named "cancel" does not count. If the name occurs
      // twice, the later index stays.
      for (std::size_t i = 0; i < d.buttons.size(); ++i) {
        if (d.buttons[i] == "Cancel") d.cancel_button = i;
      }
    }
    return d;
  }

  Notification notification() {
    Notification n;
    n.text = expect_string();
    bool has_title = false, has_subtitle = false;
    while (!error_) {
      if (accept_words({"with", "title"})) {
        once(has_title, "with title");
        n.title = expect_string();
      } else if (accept_words({"subtitle"})) {
        once(has_subtitle, "subtitle");
        n.subtitle = expect_string();
      } else {
        break;
      }
    }
    return n;
  }

  FolderChoice choose_folder() {
    FolderChoice f;
    expect_word("choose");
    expect_word("folder");
    bool has_prompt = false, has_location = false;
    while (!error_) {
      if (accept_words({"with", "prompt"})) {
        once(has_prompt, "with prompt");
        f.prompt = expect_string();
      } else if (accept_words({"default", "location"})) {
        once(has_location, "default location");
        // These parentheses are optional and separate from the ones script() accepts around the
        // whole choose folder command, so each pair is matched where it was opened.
        bool paren = accept_punct('(');
        expect_word("posix");
        expect_word("file");
        f.default_location = expect_string();
        if (paren) expect_punct(')');
      } else {
        break;
      }
    }
    return f;
  }

  // Needs at least one string: both an empty list and a comma before the closing brace fail,
  // because a string is expected at that point.
  std::vector<std::string> string_list() {
    std::vector<std::string> items;
    expect_punct('{');
    do {
      items.push_back(expect_string());
    } while (!error_ && accept_punct(','));
    expect_punct('}');
    return items;
  }

  std::optional<Token> button_ref() {
    if (!error_ && pos_ < tokens_.size() &&
        (tokens_[pos_].kind == Token::Kind::string || tokens_[pos_].kind == Token::Kind::integer)) {
      return tokens_[pos_++];
    }
    fail_here("expected a button name or number");
    return std::nullopt;
  }

  // Numbers count from 1: with the buttons Cancel and OK, 2 gives index 1, while 0, 3 and a number
  // that overflows size_t are refused. A quoted "2" is looked up as a name, not a position; names
  // must match exactly and the first match wins.
  std::optional<std::size_t> resolve(const std::vector<std::string>& buttons, const Token& ref) {
    if (error_) return std::nullopt;
    if (ref.kind == Token::Kind::integer) {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(ref.text.data(), ref.text.data() + ref.text.size(), n);
      if (ec == std::errc() && n >= 1 && n <= buttons.size()) return n - 1;
    } else {
      for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i] == ref.text) return i;
      }
    }
    fail("the button at offset " + std::to_string(ref.offset) + " is not one of the buttons");
    return std::nullopt;
  }

  // Callers go on to read the clause's value after a repeat. That is harmless, since the recorded
  // error stops them from consuming anything and also ends their loop.
  void once(bool& seen, const char* name) {
    if (seen) fail(std::string("\"") + name + "\" is given twice");
    seen = true;
  }

  bool peek_word(std::string_view w) const {
    return pos_ < tokens_.size() && tokens_[pos_].kind == Token::Kind::word &&
           same_word(tokens_[pos_].text, w);
  }

  // Consumes the words only when all of them follow in order.
  bool accept_words(std::initializer_list<std::string_view> words) {
    if (error_) return false;
    // Works on a copy of the position, so a partial match consumes nothing. That lets "with title"
    // or "default button" be tried and another clause starting with the same word be tried next.
    std::size_t p = pos_;
    for (auto w : words) {
      if (p >= tokens_.size() || tokens_[p].kind != Token::Kind::word ||
          !same_word(tokens_[p].text, w)) {
        return false;
      }
      ++p;
    }
    pos_ = p;
    return true;
  }

  bool accept_punct(char c) {
    if (error_ || pos_ >= tokens_.size() || tokens_[pos_].kind != Token::Kind::punct ||
        tokens_[pos_].text[0] != c) {
      return false;
    }
    ++pos_;
    return true;
  }

  void expect_word(std::string_view w) {
    if (!accept_words({w})) fail_here("expected \"" + std::string(w) + "\"");
  }

  void expect_punct(char c) {
    if (!accept_punct(c)) fail_here(std::string("expected \"") + c + "\"");
  }

  // On failure the caller gets an empty string and carries on; the value is dropped later because
  // script() checks error_ before returning.
  std::string expect_string() {
    if (!error_ && pos_ < tokens_.size() && tokens_[pos_].kind == Token::Kind::string) {
      return tokens_[pos_++].text;
    }
    fail_here("expected a string literal");
    return {};
  }

  // The first error is kept. Later ones are mostly consequences of it, as the expect_ methods also
  // fail once error_ is set.
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  // When the tokens have run out, the source's length is reported: "display dialog" alone gives
  // "expected a string literal at offset 14".
  void fail_here(const std::string& message) {
    std::size_t offset = pos_ < tokens_.size() ? tokens_[pos_].offset : source_size_;
    fail(message + " at offset " + std::to_string(offset));
  }

  std::vector<Token> tokens_;
  std::size_t source_size_;
  std::size_t pos_ = 0;
  Error error_;
};

}  // namespace

Result<Literal> read_string_literal(std::string_view source, std::size_t start) {
  if (start >= source.size() || source[start] != '"') {
    return literal_error("expected a string literal", start);
  }
  Literal lit;
  // For the six characters "a\nb" with their quotes, starting at 0, the loop yields three
  // characters of text and an end of 6.
  std::size_t i = start + 1;
  while (i < source.size()) {
    char c = source[i];
    if (c == '"') {
      lit.end = i + 1;
      return lit;
    }
    if (c != '\\') {
      lit.text += c;
      ++i;
      continue;
    }
    // A backslash as the very last character has nothing to escape, so it is reported as an
    // unterminated literal at the opening quote.
    if (i + 1 >= source.size()) break;
    switch (source[i + 1]) {
      case '"':
        lit.text += '"';
        break;
      case '\\':
        lit.text += '\\';
        break;
      case 'n':
        lit.text += '\n';
        break;
      case 't':
        lit.text += '\t';
        break;
      case 'r':
        lit.text += '\r';
        break;
      default:
        return literal_error("unknown escape in a string literal", i);
    }
    // Steps over the backslash and the character after it together; otherwise an escaped quote
    // would be taken for the closing one.
    i += 2;
  }
  return literal_error("unterminated string literal", start);
}

Result<Script> parse_script(std::string_view source) {
  auto tokens = tokenize(source);
  if (!tokens.ok()) return Result<Script>::failure(tokens.error());
  return Parser(std::move(*tokens), source.size()).script();
}

// For button 1 of Cancel and OK this gives "button returned:OK" or just "OK", plus a line feed. An
// index outside the list makes at() throw std::out_of_range.
std::string dialog_result(const Dialog& dialog, std::size_t button) {
  const std::string& name = dialog.buttons.at(button);
  return (dialog.button_returned_only ? name : "button returned:" + name) + "\n";
}

// "/tmp" and "/tmp/" both give "/tmp/" and a line feed; an empty path gives "/".
std::string folder_result(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path + "\n";
  return path + "/\n";
}

}  // namespace quillmere::applescript
