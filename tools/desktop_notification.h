// `display notification` on a Linux desktop: the notification goes to the
// session's notification service (org.freedesktop.Notifications) as the
// program's own, named by its desktop entry, so the desktop's settings for
// the program apply. Needs no display, only the session bus.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "applescript_reader.h"

namespace quillmere::applescript {

struct NotificationLook {
  std::string application_name;  // "Quillmere"
  std::string desktop_entry;     // the desktop entry's id, without ".desktop"
  std::string icon_path;         // the program's icon, when there is one
  std::string image_path;        // a picture to show, when the service shows one
};

// The service's summary for it: the title (unless it is only the program's
// name, which the service shows anyway) and the subtitle, joined by " · ".
std::string notification_summary(const Notification& notification,
                                 const std::string& application_name);

// Shows it. Where the service has actions, it carries "Open" (also its
// default action) and waits, up to `wait` or until it is closed, for the
// user: "Open" when it was chosen, else nothing. A signal to end (SIGTERM,
// SIGINT, SIGHUP) closes the notification first. Fails with a line for
// standard error when there is no session bus or no service.
struct NotificationOutcome {
  bool opened = false;
  std::string error;
};
NotificationOutcome show_notification(const Notification& notification,
                                      const NotificationLook& look, std::chrono::milliseconds wait);

}  // namespace quillmere::applescript
