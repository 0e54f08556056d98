#include "main/links.h"

#include "platform/process.h"
#include "platform/system_programs.h"

namespace quillmere {

namespace {

// The schemes the system may be handed from a page; others (file:, smb:,
// private schemes of other applications) could start or mount things.
bool may_hand_over(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

bool allow_navigation(const std::string& base, const platform::Url& url) {
  if (url.text.starts_with(base + "/")) return true;
  if (url.scheme == "about" || url.scheme == "blob" || url.scheme == "data") return true;
  if (may_hand_over(url.scheme)) open_in_default_app(url.text);
  return false;
}

platform::NewWindowAnswer handle_new_window(const platform::Url& url) {
  if (may_hand_over(url.scheme)) open_in_default_app(url.text);
  return platform::NewWindowAnswer::Refuse;
}

bool handle_download(const platform::DownloadEvent& event) {
  if (event.kind == platform::DownloadEvent::Kind::Finished && event.success && event.saved_path) {
    // Showing the file is a courtesy; the download is saved either way.
    (void)process::spawn_detached(platform::system_programs().open, {"-R", *event.saved_path});
  }
  return true;
}

void open_in_default_app(const std::string& text) {
  (void)process::spawn_detached(platform::system_programs().open, {text});
}

}  // namespace quillmere
