#include "main/applescript.h"

#include "main/config.h"
#include "main/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_programs.h"

namespace quillmere {

namespace {

// Every dialog runner lists its process here while the dialog is up.
process::ChildSet& dialog_processes() {
  static auto* set = new process::ChildSet();
  return *set;
}

// The script's output bytes as the runner wrote them.
std::optional<std::string> run_osascript_bytes(
    const std::string& script, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  process::RunOptions options;
  options.children = &dialog_processes();
  options.env = env;
  auto run = process::run_captured(platform::system_programs().osascript, {"-e", script}, options);
  if (!run.ok() || !process::exited_ok(run->wait_status)) return std::nullopt;
  return std::move(run->out);
}

}  // namespace

std::optional<std::string> run_osascript(
    const std::string& script, const std::vector<std::pair<std::string, std::string>>& env) {
  auto out = run_osascript_bytes(script, env);
  if (!out) return std::nullopt;
  return std::string(text::trim(text::utf8_lossy(*out)));
}

void close_dialogs() {
  // Asked to close and given a second, after which the quit goes on without
  // waiting longer for a dialog program that does not end.
  static constexpr process::StopStep kDialogStop[] = {
      {process::StopSignal::Terminate, std::chrono::milliseconds(1000)},
  };
  process::end_children(dialog_processes(), kDialogStop);
}

std::string applescript_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string alert_script(std::string_view title, std::string_view message) {
  return "display alert " + applescript_quote(title) + " message " + applescript_quote(message) +
         " buttons {\"OK\"} default button \"OK\"";
}

void show_alert(std::string_view title, std::string_view message) {
  run_osascript(alert_script(title, message));
}

std::string choose_folder_script(std::string_view prompt, std::string_view start_folder) {
  return "POSIX path of (choose folder with prompt " + applescript_quote(prompt) +
         " default location (POSIX file " + applescript_quote(start_folder) + "))";
}

std::string folder_name_not_utf8_message(std::string_view folder) {
  return "The name of the folder " + text::utf8_lossy(folder) +
         " is not UTF-8 text, so Quillmere can't keep it in its settings. Rename the folder or "
         "choose another one.";
}

std::optional<std::string> choose_folder(std::string_view prompt, const std::string& start_folder) {
  std::string start = files::is_directory(start_folder) ? start_folder : pictures_folder();
  auto out = run_osascript_bytes(choose_folder_script(prompt, text::utf8_lossy(start)));
  if (!out) return std::nullopt;
  if (!text::is_valid_utf8(*out)) {
    // A Linux folder name may be any bytes. Mended into text it would name a
    // different folder, and the settings file holds only text: refused.
    std::string_view raw = *out;
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '/')) raw.remove_suffix(1);
    show_alert("Couldn't use this folder", folder_name_not_utf8_message(raw));
    return std::nullopt;
  }
  std::string chosen(text::trim(*out));
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

}  // namespace quillmere
