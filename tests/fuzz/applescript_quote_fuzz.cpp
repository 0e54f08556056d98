// Any text the program quotes for AppleScript reads back, through the
// stand-in osascript's reader, as the same text: alone, and inside the alert
// and folder-chooser scripts the program sends.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "applescript_reader.h"
#include "main/applescript.h"
#include "main/text.h"

namespace {

namespace as = quillmere::applescript;

// Aborting is what makes libFuzzer record the input as a failure; a plain return would count as a
// pass.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // A backslash followed by any byte but another backslash ends this string and both are dropped,
  // so the bytes ab\ncd, with a literal backslash and n, give "ab" and "cd".
  std::string first = input.ConsumeRandomLengthString();
  std::string second = input.ConsumeRemainingBytesAsString();
  if (!quillmere::text::is_valid_utf8(first) || !quillmere::text::is_valid_utf8(second)) return 0;

  for (const std::string& text : {first, second}) {
    std::string quoted = quillmere::applescript_quote(text);
    auto literal = as::read_string_literal(quoted, 0);
    check(literal.ok());
    check(literal->text == text);
    // Reading must stop exactly at the end of the quoted text: a quote mark left unescaped inside
    // it would close the literal early.
    check(literal->end == quoted.size());
  }

  auto alert = as::parse_script(quillmere::alert_script(first, second));
  check(alert.ok());
  const auto* dialog = std::get_if<as::Dialog>(&*alert);
  check(dialog != nullptr);
  check(dialog->kind == as::DialogKind::alert);
  // Two separate inputs are used so that swapped fields show up whenever the texts differ.
  check(dialog->text == first);
  check(dialog->message == second);
  check(dialog->buttons == std::vector<std::string>{"OK"});
  check(dialog->default_button == 0u);

  auto chooser = as::parse_script(quillmere::choose_folder_script(first, second));
  check(chooser.ok());
  // Null if the script parsed as another kind; the pointer refers into chooser.
  const auto* folder = std::get_if<as::FolderChoice>(&*chooser);
  check(folder != nullptr);
  check(folder->prompt == first);
  check(folder->default_location == second);
  return 0;
}
