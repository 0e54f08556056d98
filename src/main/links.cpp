#include "main/links.h"

#include <algorithm>
#include <cstdio>

#include "main/applescript.h"
#include "main/open_program.h"
#include "main/threads.h"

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
  // The navigation is refused whether or not the system took the address.
  if (may_hand_over(url.scheme)) (void)open_in_default_app(url.text);
  return false;
}

platform::NewWindowAnswer handle_new_window(const platform::Url& url, NewWindowLimit& limit,
                                            std::chrono::steady_clock::time_point now) {
  constexpr size_t kMostHanded = 3;
  constexpr std::chrono::seconds kSpan{2};
  if (!may_hand_over(url.scheme)) return platform::NewWindowAnswer::Refuse;
  std::erase_if(limit.handed, [&](auto t) { return now - t >= kSpan; });
  if (limit.handed.size() < kMostHanded) {
    limit.handed.push_back(now);
    // Refused all the same: the window is never made here.
    (void)open_in_default_app(url.text);
  }
  return platform::NewWindowAnswer::Refuse;
}

bool handle_download(const platform::DownloadEvent& event) {
  if (event.kind != platform::DownloadEvent::Kind::Finished) return true;
  if (event.success && event.saved_path) {
    // Showing the file is a courtesy; the download is saved either way.
    (void)reveal_in_file_manager(*event.saved_path);
  } else if (!event.success && event.failure) {
    // The user asked for the file and would otherwise never learn it did not
    // come. An alert waits for its answer, so it has a thread of its own.
    std::string message = event.url.text + ": " + *event.failure;
    if (Status shown = start_detached([message] { show_alert(kDownloadFailedTitle, message); });
        !shown.ok()) {
      std::fprintf(stderr, "Quillmere couldn't download %s\n", message.c_str());
    }
  }
  return true;
}

}  // namespace quillmere
