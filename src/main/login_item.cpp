#include "main/login_item.h"

#include <cerrno>
#include <cstdio>

#include "main/app_config.h"
#include "main/applescript.h"
#include "main/env_paths.h"
#include "main/text.h"
#include "main/threads.h"
#include "platform/files.h"
#include "platform/system_programs.h"

namespace quillmere {

namespace {

// The folder holding the path, as the system reads components; nothing for
// the root or an empty path.
std::optional<std::string> parent(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  while (p.size() > 2 && p.ends_with("/.")) p.remove_suffix(2);
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view up = p.substr(0, slash);
  while (!up.empty() && up.back() == '/') up.remove_suffix(1);
  return up.empty() ? std::string("/") : std::string(up);
}

std::string autostart_dir() {
  return join_path(xdg_config_home(), "autostart");
}

// The characters that make the Exec key quote an argument.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::string autostart_path() {
  return join_path(autostart_dir(), app_identifier() + ".desktop");
}

std::string quote_exec_argument(std::string_view argument) {
  bool quote = argument.empty() || argument.find_first_of(kExecReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string escape_desktop_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> autostart_text(std::string_view executable) {
  if (!text::is_valid_utf8(executable)) return std::nullopt;
  std::string exec = quote_exec_argument(executable) + " --login";
  if (executable.find('%') != std::string_view::npos) {
    // Readers look for the Exec key's program before they undo "%%", so a
    // path holding "%" cannot come first: a shell starts it with the same
    // arguments.
    exec = "/bin/sh -c " + quote_exec_argument("exec \"$0\" --login") + " " +
           quote_exec_argument(executable);
  }
  // TryExec: once the program is removed, sessions skip the entry instead
  // of failing to start it at every login.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmere\n"
         "TryExec=" +
         escape_desktop_value(executable) +
         "\n"
         "Exec=" +
         escape_desktop_value(exec) +
         "\n"
         "Icon=quillmere\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string login_item_path() {
  return platform::login_item_form() == platform::LoginItemForm::LaunchAgent ? launch_agent_path()
                                                                             : autostart_path();
}

std::string launch_agent_path() {
  return join_path(home_dir(), "Library/LaunchAgents/" + app_identifier() + ".plist");
}

std::string escape_plist_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string launch_agent_text(std::string_view bundle_path) {
  std::string app = escape_plist_text(text::utf8_lossy(bundle_path));
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key><string>" +
         app_identifier() +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array><string>/usr/bin/open</string><string>-a</string><string>" +
         app +
         "</string><string>--args</string><string>--login</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "</dict>\n"
         "</plist>\n";
}

std::optional<std::string> application_bundle_path(std::string_view executable) {
  std::optional<std::string> p = std::string(executable);
  for (int i = 0; i < 3 && p; ++i) p = parent(*p);
  if (!p || p->empty() || *p == "/") return std::nullopt;
  std::string_view name = *p;
  name = name.substr(name.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "app") {
    return std::nullopt;
  }
  return p;
}

void set_start_at_login(const App& app) {
  set_start_at_login(app, platform::executable_path());
}

void set_start_at_login(const App& app, const std::string& executable) {
  platform::Shell& shell = *app.shell;
  auto checked = shell.item_checked(app.ui().login_item);
  std::string path = login_item_path();
  if (!checked.ok() || !*checked) {
    // Off shows no alert: a file that cannot be removed reads as on again at
    // the next start, which the user will see.
    (void)files::remove_file(path);
    return;
  }

  Status written;
  auto bundle = application_bundle_path(executable);
  if (!bundle) {
    written = "Start at login works once Quillmere is in Applications.";
  } else if (platform::login_item_form() == platform::LoginItemForm::LaunchAgent) {
    written = files::create_dirs(join_path(home_dir(), "Library/LaunchAgents"));
    if (written.ok()) written = files::write_file(path, launch_agent_text(*bundle));
  } else if (auto entry = autostart_text(executable); !entry) {
    // The session could not start a path a desktop entry cannot spell.
    written = files::os_error(EILSEQ);
  } else if (!files::exists(executable)) {
    // Removed or moved while it ran: an entry would start nothing at login.
    written =
        "Quillmere is no longer at " + executable + ". Start it again, then choose Start at login.";
  } else {
    written = files::create_dirs(autostart_dir());
    if (written.ok()) written = files::write_file(path, *entry);
  }
  if (written.ok()) return;

  // Fails only once the loop has ended, when no menu is left to show it.
  (void)shell.set_item_checked(app.ui().login_item, false);
  // The alert waits for the user; the menu stays usable meanwhile.
  Status alert = start_detached(
      [message = written.error()] { show_alert("Couldn't change Start at login", message); });
  // With no thread for the alert, the reason goes where the program was started.
  if (!alert.ok()) {
    std::fprintf(stderr, "Couldn't change Start at login: %s (%s)\n", written.error().c_str(),
                 alert.error().c_str());
  }
}

}  // namespace quillmere
