#include "main/main_window.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include "dialogs/page_dialogs.h"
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

}  // namespace

std::string page_address() {
  return base_address() + "/demo";
}

void open_ui(const App& app) {
  if (std::getenv("QUILLMERE_NO_OPEN") != nullptr) return;
  app.shell->post([app] { show_main_window(app); });
}

void show_main_window(const App& app) {
  platform::Shell& shell = *app.shell;
  if (shell.has_window(kLabel)) {
    // Each step is tried whatever became of the one before; the page is left as it is.
    (void)shell.unminimize_window(kLabel);
    (void)shell.show_window(kLabel);
    (void)shell.focus_window(kLabel);
    return;
  }
  std::string page = page_address();
  if (!parses_as_url(page)) return;
  std::string base = base_address();

  platform::WindowSpec spec;
  spec.label = kLabel;
  spec.url = page;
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

}  // namespace quillmere
