#include "platform/linux/linux_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>

#include "platform/linux/shell_state.h"

namespace quillmere::platform {
namespace {

using Impl = ShellState;

gboolean drain_queue(gpointer data) {
  auto* d = static_cast<Impl*>(data);
  if (d->queue.drain()) return G_SOURCE_CONTINUE;
  // Finished: teardown must not remove it again.
  std::lock_guard lock(d->sources_mutex);
  std::erase(d->drain_sources, g_source_get_id(g_main_current_source()));
  return G_SOURCE_REMOVE;
}

gboolean on_unix_signal(gpointer data) {
  // The system is ending the program: the program's handler stops what it
  // launched, and the request cannot be refused.
  static_cast<Impl*>(data)->exit_requested(0, false);
  return G_SOURCE_CONTINUE;
}

void on_activate(GApplication*, gpointer data) {
  auto* d = static_cast<Impl*>(data);
  // The first activation is the primary instance's own start; every later
  // one is a second start of the program handing over to this one.
  if (!d->own_activate_seen) {
    d->own_activate_seen = true;
    return;
  }
  d->reopen();
}

}  // namespace

// --- tasks ---

void Impl::wake() {
  std::lock_guard lock(sources_mutex);
  drain_sources.push_back(g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, this, nullptr));
}

void Impl::remove_drain_sources() {
  std::lock_guard lock(sources_mutex);
  for (guint source : drain_sources) g_source_remove(source);
  drain_sources.clear();
}

// --- lifecycle ---

void Impl::deliver(const RunEvent& event) {
  if (on_event) on_event(event);
}

void Impl::reopen() {
  if (!finishing) deliver(ReopenEvent{});
}

void Impl::exit_requested(std::optional<int> code, bool preventable) {
  if (finishing) return;
  bool prevent = false;
  deliver(ExitRequestedEvent{code, &prevent});
  if (prevent && preventable) return;
  finish(code.value_or(0));
}

namespace {

gboolean on_no_tray(gpointer data) {
  auto* d = static_cast<Impl*>(data);
  d->no_tray_source = 0;
  // Nothing else on screen leads to the program: show its window.
  if (!d->finishing && d->hosts.empty()) d->deliver(ReopenEvent{});
  return G_SOURCE_REMOVE;
}

}  // namespace

void Impl::tray_changed(bool present) {
  tray_absent = !present;
  if (present) {
    if (no_tray_source != 0) g_source_remove(no_tray_source);
    no_tray_source = 0;
  } else if (no_tray_source == 0) {
    no_tray_source =
        g_timeout_add(static_cast<guint>(options.no_tray_grace.count()), on_no_tray, this);
  }
}

void Impl::finish(int code) {
  if (finishing) return;
  finishing = true;
  exit_code = code;
  deliver(ExitEvent{});
  queue.close();
  // A panel's own loop would keep the program waiting for an answer.
  close_panels();
  if (app != nullptr) g_application_quit(G_APPLICATION(app));
}

void Impl::teardown() {
  queue.close();
  finishing = true;
  remove_panel_hooks();
  for (guint source : signal_sources) g_source_remove(source);
  signal_sources.clear();
  if (no_tray_source != 0) g_source_remove(no_tray_source);
  no_tray_source = 0;
  destroy_windows();
  tray.reset();
  on_menu_event = nullptr;
  destroy_menus();
  remove_runtime_dir();
  remove_drain_sources();
  g_clear_object(&app);
}

LinuxShell::LinuxShell(LinuxShellOptions options)
    : impl_(std::make_unique<Impl>(std::move(options), queue())) {}

LinuxShell::~LinuxShell() {
  impl_->teardown();
}

Result<int> LinuxShell::run(std::function<Status(Shell&)> setup,
                            std::function<void(const RunEvent&)> on_event) {
  Impl& d = *impl_;
  const std::string& id = d.options.application_id;
  if (!g_application_id_is_valid(id.c_str())) {
    return Result<int>::failure("\"" + id + "\" is not a valid application identifier");
  }
  if (d.options.window_icon && !valid_image(*d.options.window_icon)) {
    return Result<int>::failure("the window icon is not a valid image");
  }
  // The user's language, set while this is the only thread.
  std::setlocale(LC_ALL, "");

  d.app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(d.app, "activate", G_CALLBACK(on_activate), &d);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(d.app), nullptr, &error)) {
    std::string message = std::string("the application could not be registered: ") + error->message;
    g_error_free(error);
    d.teardown();
    return Result<int>::failure(message);
  }
  if (g_application_get_is_remote(G_APPLICATION(d.app))) {
    // Another instance runs: this start becomes its reopen request.
    int status = g_application_run(G_APPLICATION(d.app), 0, nullptr);
    d.teardown();
    return status;
  }

  d.on_event = std::move(on_event);
  d.install_panel_hooks();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    d.signal_sources.push_back(g_unix_signal_add(sig, on_unix_signal, &d));
  }
  if (Status st = setup(*this); !st.ok()) {
    // Nothing setup made or queued may run. The loop still has to start and
    // end once, with nothing holding it: the application's shutdown is what
    // lets go of its name on the bus.
    d.queue.close();
    d.finishing = true;
    d.destroy_windows();
    g_application_run(G_APPLICATION(d.app), 0, nullptr);
    d.teardown();
    return Result<int>::failure(st.error());
  }
  // A tray-only program has no window to keep the application running.
  g_application_hold(G_APPLICATION(d.app));
  g_application_run(G_APPLICATION(d.app), 0, nullptr);
  d.teardown();
  return d.exit_code;
}

std::optional<ActivationPolicy> LinuxShell::activation_policy() const {
  int p = impl_->policy.load();
  if (p < 0) return std::nullopt;
  return static_cast<ActivationPolicy>(p);
}

void LinuxShell::wake_main() {
  impl_->wake();
}

void LinuxShell::request_exit_impl(int code) {
  Impl* d = impl_.get();
  if (d->queue.post([d, code] { d->exit_requested(code, true); })) return;
  // The loop is gone: clean up what the shell left on disk and end now.
  Impl::remove_runtime_dir();
  std::fflush(nullptr);
  ::_exit(code);
}

Status LinuxShell::set_activation_policy_impl(ActivationPolicy policy) {
  impl_->policy.store(static_cast<int>(policy));
  return {};
}

}  // namespace quillmere::platform
