#include "main/main_window.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include "dialogs/page_dialogs.h"
#include "main/app_config.h"
#include "main/chrome.h"
#include "main/links.h"
#include "main/server.h"
#include "main/text.h"

namespace quillmere {

namespace {

constexpr const char* kLabel = "main";

// scheme "://" host [":" port] "/" path, with a scheme of letters, digits,
// "+", "-" and "." that starts with a letter, a non-empty host and a 16-bit port.
bool parses_as_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.size() == rest.size()) return false;
  auto port_colon = authority.rfind(':');
  std::string_view host = authority.substr(0, port_colon);
  if (host.empty()) return false;
  if (port_colon != std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + 1);
    if (port.empty() || port.front() == '+' || !text::parse_u16(port)) return false;
  }
  return true;
}

// Makes the window, loading the address; when it cannot be made, the
// interface opens through Chrome instead.
void create_main_window(const App& app, const std::string& address) {
  platform::Shell& shell = *app.shell;
  std::string base = base_address();
  platform::WindowSpec spec;
  spec.label = kLabel;
  spec.url = address;
  spec.title = "Quillmere";
  spec.width = 1440;
  spec.height = 960;
  spec.min_width = 760;
  spec.min_height = 560;
  spec.centered = true;
  spec.on_navigation = [base](const platform::Url& url) { return allow_navigation(base, url); };
  spec.on_new_window = [limit = std::make_shared<NewWindowLimit>()](const platform::Url& url) {
    return handle_new_window(url, *limit, std::chrono::steady_clock::now());
  };
  spec.on_download = handle_download;
  if (!shell.create_window(std::move(spec)).ok()) {
    open_in_chrome(base_address());
    return;
  }
  // The window is there: these fail only once the loop has ended.
  (void)shell.set_activation_policy(platform::ActivationPolicy::Regular);
  (void)shell.with_webview(kLabel, dialogs::install_page_dialogs);
  (void)shell.focus_window(kLabel);
}

void bring_main_window_back(platform::Shell& shell) {
  // Each step is tried whatever became of the one before.
  (void)shell.unminimize_window(kLabel);
  (void)shell.show_window(kLabel);
  (void)shell.focus_window(kLabel);
}

// encodeURIComponent's form: the unreserved marks stay, every other byte
// of the UTF-8 text is %XX.
std::string uri_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // ASCII only, whatever the locale says of other bytes.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Main thread: the window at the picture, made or brought back.
void show_picture(const App& app, const std::string& file) {
  platform::Shell& shell = *app.shell;
  const std::string address = picture_address(file);
  if (!shell.has_window(kLabel)) {
    if (parses_as_url(address)) create_main_window(app, address);
    return;
  }
  (void)shell.load_window_url(kLabel, address);
  bring_main_window_back(shell);
}

}  // namespace

std::string page_address() {
  return page_address(base_address());
}

void open_ui(const App& app) {
  if (std::getenv("QUILLMERE_NO_OPEN") != nullptr) return;
  app.shell->post([app] { show_main_window(app); });
}

void show_main_window(const App& app) {
  platform::Shell& shell = *app.shell;
  if (shell.has_window(kLabel)) {
    // The page is left as it is.
    bring_main_window_back(shell);
    return;
  }
  std::string page = page_address();
  if (!parses_as_url(page)) return;
  create_main_window(app, page);
}

std::string picture_address(std::string_view file) {
  return page_address() + "#open=" + uri_component(file);
}

void open_picture(const App& app, const std::string& file) {
  if (file.empty()) {
    open_ui(app);
    return;
  }
  if (std::getenv("QUILLMERE_NO_OPEN") != nullptr) return;
  app.shell->post([app, file] { show_picture(app, file); });
}

}  // namespace quillmere
