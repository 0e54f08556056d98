// Reads the few AppleScript statements the program sends to osascript: the
// alert, the dialog with buttons, the folder chooser and the notification. No display is needed
// here, so the reader can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace quillmere::applescript {

// A string literal's value and the offset just past its closing quote.
struct Literal {
  std::string text;
  std::size_t end = 0;
};

// Reads the string literal that starts at `start` (which must hold the
// opening double quote). Escapes: \" \\ \n \t \r; anything else after a
// backslash is an error, as it is for AppleScript's compiler. Line feeds and
// other characters stand for themselves.
Result<Literal> read_string_literal(std::string_view source, std::size_t start);

enum class DialogKind { alert, dialog };

// `display alert` or `display dialog`, with its buttons resolved to indexes.
struct Dialog {
  DialogKind kind = DialogKind::dialog;
  std::string text;     // the dialog's text, or the alert's headline
  std::string message;  // alert only
  std::string title;    // dialog only ("with title")
  std::vector<std::string> buttons;
  std::optional<std::size_t> default_button;
  std::optional<std::size_t> cancel_button;
  // Wrapped in `button returned of (...)`: the result is the bare button name
  // rather than the record "button returned:NAME".
  bool button_returned_only = false;

  bool operator==(const Dialog&) const = default;
};

// `POSIX path of (choose folder ...)`.
struct FolderChoice {
  std::string prompt;
  std::optional<std::string> default_location;  // from `POSIX file "..."`

  bool operator==(const FolderChoice&) const = default;
};

// `display notification "text" with title "..." subtitle "..."`.
struct Notification {
  std::string text;
  std::string title;
  std::string subtitle;

  bool operator==(const Notification&) const = default;
};

using Script = std::variant<Dialog, FolderChoice, Notification>;

// Parses one statement; any other script is refused with a one-line reason.
Result<Script> parse_script(std::string_view source);

// What osascript prints when `button` of the dialog was clicked.
std::string dialog_result(const Dialog& dialog, std::size_t button);

// What osascript prints for a chosen folder: its POSIX path with one trailing
// slash, as `POSIX path of` gives for folders.
std::string folder_result(const std::string& path);

}  // namespace quillmere::applescript
