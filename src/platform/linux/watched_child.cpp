#include "platform/linux/watched_child.h"

#include <glib-unix.h>

#include <utility>

namespace quillmere::platform {
namespace {

// Where the system cannot tell of a child's end: how often to look.
constexpr guint kLookMs = 100;

void remove_source(guint& source) {
  if (source != 0) g_source_remove(source);
  source = 0;
}

}  // namespace

WatchedChild::WatchedChild(process::Child child, std::span<const process::StopStep> steps,
                           std::function<void()> collected)
    : child_(std::move(child)), stop_{steps}, collected_(std::move(collected)) {}

WatchedChild::~WatchedChild() {
  remove_source(exit_source_);
  remove_source(stop_source_);
}

void WatchedChild::stop_after(guint delay_ms, bool last_only) {
  remove_source(stop_source_);
  if (last_only) stop_.next = stop_.steps.size() - 1;
  stop_source_ = g_timeout_add(delay_ms, on_stop_step, this);
}

bool WatchedChild::watch() {
  if (child_.exited()) {
    remove_source(exit_source_);
    remove_source(stop_source_);
    return true;
  }
  if (child_.exit_fd() >= 0) {
    exit_source_ = g_unix_fd_add(child_.exit_fd(), G_IO_IN, on_ended, this);
  } else if (stop_source_ == 0) {
    stop_source_ = g_timeout_add(kLookMs, on_look, this);
  }
  return false;
}

void WatchedChild::stop_now() {
  remove_source(exit_source_);
  remove_source(stop_source_);
  child_.stop(stop_.steps);
}

void WatchedChild::collect() {
  remove_source(exit_source_);
  remove_source(stop_source_);
  // Last: the receiver may let go of this object.
  collected_();
}

gboolean WatchedChild::on_ended(gint, GIOCondition, gpointer data) {
  auto* w = static_cast<WatchedChild*>(data);
  w->exit_source_ = 0;
  w->child_.exited();
  w->collect();
  return G_SOURCE_REMOVE;
}

// The next step of stopping a child that has not ended by itself.
gboolean WatchedChild::on_stop_step(gpointer data) {
  auto* w = static_cast<WatchedChild*>(data);
  w->stop_source_ = 0;
  if (w->child_.exited()) {
    w->collect();
    return G_SOURCE_REMOVE;
  }
  if (auto wait = w->child_.take_stop_step(w->stop_); wait && *wait != process::kUntilEnded) {
    w->stop_source_ = g_timeout_add(static_cast<guint>(wait->count()), on_stop_step, w);
  }
  // Where the system cannot tell of the end, look again now and then.
  if (w->exit_source_ == 0 && w->stop_source_ == 0) {
    w->stop_source_ = g_timeout_add(kLookMs, on_look, w);
  }
  return G_SOURCE_REMOVE;
}

// Where the system cannot tell of a child's end: whether it has ended yet.
gboolean WatchedChild::on_look(gpointer data) {
  auto* w = static_cast<WatchedChild*>(data);
  if (!w->child_.exited()) return G_SOURCE_CONTINUE;
  w->stop_source_ = 0;
  w->collect();
  return G_SOURCE_REMOVE;
}

}  // namespace quillmere::platform
