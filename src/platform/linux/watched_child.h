// A child process ended from the GLib loop: its end watched (a pidfd, or a
// look every 100 ms where the system cannot tell), its stop steps taken on
// the loop's timers rather than by waiting, and its collection told once.
// Main thread only.
#pragma once

#include <glib.h>

#include <functional>
#include <span>

#include "platform/process.h"

namespace quillmere::platform {

class WatchedChild {
 public:
  // `collected` runs once the child has ended and been collected, from the
  // loop; it may destroy this object.
  WatchedChild(process::Child child, std::span<const process::StopStep> steps,
               std::function<void()> collected);
  ~WatchedChild();
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;

  // Starts the stop steps after the delay; with `last_only`, straight to the
  // last step.
  void stop_after(guint delay_ms, bool last_only);
  // True when the child has ended already; otherwise its end is watched for.
  bool watch();
  // Stops the child now, waiting for it, and watches nothing more.
  void stop_now();

 private:
  void collect();
  static gboolean on_ended(gint, GIOCondition, gpointer data);
  static gboolean on_stop_step(gpointer data);
  static gboolean on_look(gpointer data);

  process::Child child_;
  process::StopProgress stop_;
  std::function<void()> collected_;
  guint exit_source_ = 0;  // the child's end, once it is ending
  guint stop_source_ = 0;  // the next stop step, or the next look
};

}  // namespace quillmere::platform
