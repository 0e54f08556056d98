/*
 * Turns the lines a launched server writes into a tray tooltip and desktop notifications.
 * follow_job_events blocks on the pipe, counts each parsed event for the tooltip and gathers jobs
 * that end while no window has the focus. When the gathering time is up, or the pipe ends, tell
 * hands them to notification_for for the wording and to show_notification for a thread of its own.
 * The gathering and the tally are locals of that one loop, so they need no lock.
 */
#include "main/notifications.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "main/applescript.h"
#include "main/env_paths.h"
#include "main/main_window.h"
#include "main/threads.h"

namespace quillmere {

namespace {

using std::chrono::steady_clock;
using Change = JobEvent::Change;

// A notification names this many prompts; the rest are counted.
constexpr size_t kPromptsNamed = 3;
// However many the other end says have ended, the gathering stays bounded.
constexpr size_t kMaxGathered = 1000;

// Files a notification service can show as a picture.
bool shows_as_image(std::string_view file) {
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(file.substr(dot + 1));
  // Lowered by hand for ASCII letters only, so "A.PNG" matches "png" whatever the locale.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp" || ext == "gif";
}

std::string counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "4 images ready · 1 failed", "1 image and 2 videos ready", "3 jobs failed".
std::string summary(const std::vector<JobEvent>& ended) {
  size_t images = 0, videos = 0, failed = 0;
  for (const JobEvent& e : ended) {
    if (e.change == Change::Failed) {
      ++failed;
    } else {
      ++(e.video ? videos : images);
    }
  }
  std::string ready;
  if (images > 0) ready = counted(images, "image", "images");
  if (videos > 0) ready += (ready.empty() ? "" : " and ") + counted(videos, "video", "videos");
  // Reached only when nothing finished, so failures become the whole text instead of a tail after
  // "ready".
  if (ready.empty()) return counted(failed, "job failed", "jobs failed");
  ready += " ready";
  if (failed > 0) ready += " \u00b7 " + std::to_string(failed) + " failed";
  return ready;
}

std::string failure_line(const JobEvent& e, const char* between) {
  return e.reason.empty() ? e.prompt : e.prompt + between + e.reason;
}

// Whether the user is looking at a window of the program.
bool looking(const App& app) {
  // A failed query counts as not looking: a needless notification is better than a lost one.
  auto focused = app.shell->any_window_focused();
  return focused.ok() && *focused;
}

// The jobs that ended while nobody looked, until they are told.
struct Gathering {
  std::vector<JobEvent> ended;
  std::optional<steady_clock::time_point> until;
};

// Empties the gathering before deciding, so jobs are dropped, not kept for later, when nobody
// needs telling. Clearing the deadline too lets the next ended job start a fresh one.
void tell(const App& app, Gathering& gathering, const std::string& image_folder) {
  std::vector<JobEvent> ended = std::move(gathering.ended);
  gathering = {};
  // Someone looks at the window now, or the program is going: nothing to say.
  if (ended.empty() || is_quitting(app.server()) || looking(app)) return;
  show_notification(app, notification_for(ended, image_folder));
}

}  // namespace

Notification notification_for(const std::vector<JobEvent>& ended, const std::string& image_folder) {
  Notification n;
  // The latest picture made stands for them all.
  for (auto e = ended.rbegin(); e != ended.rend(); ++e) {
    // Failed jobs and videos are passed over: for a.png, b.mp4 and then a failure, the picture is
    // a.png.
    if (e->change == Change::Finished && shows_as_image(e->file)) {
      n.image = join_path(image_folder, e->file);
      break;
    }
  }
  if (ended.size() == 1) {
    const JobEvent& e = ended.front();
    if (e.change == Change::Finished) {
      n.subtitle = e.video ? "Video ready" : "Image ready";
      n.text = e.prompt;
      n.picture = e.file;
    } else {
      n.subtitle = e.video ? "Couldn't make the video" : "Couldn't make the image";
      n.text = failure_line(e, "\n");
    }
    return n;
  }
  // With several jobs, picture stays empty, as no single file stands for the answer "Open".
  n.subtitle = summary(ended);
  for (size_t i = 0; i < ended.size() && i < kPromptsNamed; ++i) {
    if (i > 0) n.text += '\n';
    const JobEvent& e = ended[i];
    n.text += e.change == Change::Failed ? failure_line(e, ": ") : e.prompt;
  }
  // Five ended jobs give three lines of prompts and then "and 2 more".
  if (ended.size() > kPromptsNamed) {
    n.text += "\nand " + std::to_string(ended.size() - kPromptsNamed) + " more";
  }
  return n;
}

std::string notification_script(const Notification& notification) {
  return "display notification " + applescript_quote(notification.text) +
         " with title \"Quillmere\" subtitle " + applescript_quote(notification.subtitle);
}

void show_notification(const App& app, Notification notification) {
  // The thread outlives this call, so it owns copies of the app handle and the notification.
  Status started = start_detached([app, n = std::move(notification)] {
    std::vector<std::pair<std::string, std::string>> env;
    if (!n.image.empty()) env.emplace_back(kNotificationImageVariable, n.image);
    auto answer = run_osascript(notification_script(n), env);
    // The answer may come long after the showing, so quitting is looked at again before a window
    // is opened.
    if (answer && *answer == "Open" && !is_quitting(app.server())) open_picture(app, n.picture);
  });
  if (!started.ok()) {
    std::fprintf(stderr, "Quillmere couldn't show a notification: %s\n", started.error().c_str());
  }
}

void follow_job_events(const App& app, Fd events, const std::string& image_folder) {
  LineCutter cutter;
  JobTally tally;
  std::string tooltip = tray_tooltip_text(tally);
  Gathering gathering;
  char buffer[4096];
  for (;;) {
    int wait_ms = -1;
    if (gathering.until) {
      // Rounded up, since rounding down would wake poll just before the deadline and spin with a
      // wait of 0. A deadline already past is raised to 0, because a negative wait would block
      // without limit.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*gathering.until - steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd p{events.get(), POLLIN, 0};
    const int ready = retry_on_eintr([&] { return ::poll(&p, 1, wait_ms); });
    if (ready < 0) break;
    if (ready > 0) {
      const ssize_t n = retry_on_eintr([&] { return ::read(events.get(), buffer, sizeof buffer); });
      // The server has gone, and its word with it.
      if (n <= 0) break;
      for (const std::string& line :
           cut_lines(cutter, std::string_view(buffer, static_cast<size_t>(n)))) {
        auto event = parse_job_event(line);
        if (!event) continue;
        // Counted before the focus is looked at, so the tooltip stays right even for jobs that are
        // never told.
        count_job_event(tally, *event);
        if (std::string now = tray_tooltip_text(tally); now != tooltip) {
          tooltip = now;
          (void)app.shell->set_tray_tooltip(tooltip);
        }
        const bool ended = event->change == Change::Finished || event->change == Change::Failed;
        if (!ended || looking(app)) continue;
        if (gathering.ended.size() < kMaxGathered) gathering.ended.push_back(std::move(*event));
        // Set by the first job only; later ones join without pushing the deadline back.
        if (!gathering.until) gathering.until = steady_clock::now() + kGatherFor;
      }
    }
    // Checked after reads as well as timeouts, so a steady stream of lines can't hold a
    // notification up.
    if (gathering.until && steady_clock::now() >= *gathering.until) {
      tell(app, gathering, image_folder);
    }
  }
  // What ended before the server went is still news.
  tell(app, gathering, image_folder);
  if (is_quitting(app.server())) return;
  // No more events will come to lower the tally, so a tooltip still naming work would stay for
  // good.
  if (std::string idle = tray_tooltip_text({}); tooltip != idle) {
    (void)app.shell->set_tray_tooltip(idle);
  }
}

}  // namespace quillmere
