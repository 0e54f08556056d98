// Word on the desktop when the work is done. While no window of the program
// has the focus, a job that finished or failed is told in a notification
// (AppleScript's display notification, through osascript); jobs that end
// close together are gathered into one ("5 images ready"). Its "Open" opens
// the window at the picture. Meanwhile the tray's tooltip says what is being
// made. All of it comes from the lines a launched server writes (job_events.h);
// an adopted server writes none, so it brings no notifications.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "main/app.h"
#include "main/job_events.h"

namespace quillmere {

struct Notification {
  std::string subtitle;  // what happened: "Image ready", "5 images ready"
  std::string text;      // the prompt, or the prompts; a failure's reason
  std::string image;     // a picture's path, for a notification service that shows one
  std::string picture;   // the file "Open" shows; empty: the window as it is
};

// Ended jobs are gathered this long from the first, then told in one.
inline constexpr std::chrono::milliseconds kGatherFor{1500};

// What the jobs that ended (in order) say; the image folder is where their
// files are.
Notification notification_for(const std::vector<JobEvent>& ended, const std::string& image_folder);
// display notification "{text}" with title "Quillmere" subtitle "{subtitle}"
std::string notification_script(const Notification& notification);
// The environment variable that names the picture to osascript; the Mac's
// ignores it, the stand-in hands it to the notification service.
inline constexpr char kNotificationImageVariable[] = "QUILLMERE_NOTIFICATION_IMAGE";

// Shows it from a thread of its own, which waits for the answer: "Open"
// (which only the stand-in gives) opens the window at the picture.
void show_notification(const App& app, Notification notification);

// Reads the server's lines until it closes its end: keeps the tray's
// tooltip, and gathers the jobs that end while nobody looks at a window into
// notifications. Records::follow_jobs, on the launch's thread for it.
void follow_job_events(const App& app, Fd events, const std::string& image_folder);

}  // namespace quillmere
