#include "platform/linux/linux_shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/linux/tray.h"
#include "platform/linux/tray_menu.h"
#include "platform/linux/window_hosts.h"
#include "platform/system_programs.h"

namespace quillmere::platform {
namespace {

constexpr char kNoWindow[] = "no such window";

std::string window_program_path(const LinuxShellOptions& options) {
  if (!options.window_program.empty()) return options.window_program;
  const std::string exe = executable_path();
  return exe.substr(0, exe.rfind('/') + 1) + kWindowProgramPath;
}

// LinuxShellOptions::icon_theme_dir, or the bundle's; empty when unknown.
std::string icon_theme_dir(const LinuxShellOptions& options) {
  if (!options.icon_theme_dir.empty()) return options.icon_theme_dir;
  const std::string resources = resource_dir();
  return resources.empty() ? std::string() : resources + "/icons";
}

}  // namespace

// Every field below the queue is touched on the main thread only.
struct LinuxShell::State {
  State(LinuxShellOptions opts, MainQueue& main_queue);

  LinuxShellOptions options;
  std::atomic<int> policy{-1};

  // --- tasks from any thread: the shell's queue, drained from idle sources ---
  MainQueue& queue;
  std::mutex sources_mutex;
  std::vector<guint> drain_sources;  // attached and not yet finished

  // --- lifecycle ---
  GApplication* app = nullptr;
  std::function<void(const RunEvent&)> on_event;
  bool own_activate_seen = false;  // the primary's own start-up activation
  bool finishing = false;          // the exit event is under way or delivered
  int exit_code = 0;
  std::vector<guint> signal_sources;
  bool panel_hooks = false;  // this shell is the presenter and activation hook

  // --- the parts ---
  TrayMenu menu;
  Tray tray;
  WindowHosts windows;

  void wake();
  void remove_drain_sources();
  void deliver(const RunEvent& event);
  // A second start, or a click on the icon: the program shows its window.
  void reopen();
  // An exit request; the system ending the program cannot be prevented.
  void exit_requested(std::optional<int> code, bool preventable);
  void finish(int code);
  void teardown();
  // The lifecycle hears of the window's end once.
  void window_gone(const std::string& label, WindowEnd how, bool open_pending);
  void install_panel_hooks();
  void remove_panel_hooks();

  static gboolean drain_queue(gpointer data);
  static gboolean on_unix_signal(gpointer data);
  static void on_activate(GApplication*, gpointer data);
};

LinuxShell::State::State(LinuxShellOptions opts, MainQueue& main_queue)
    : options(std::move(opts)),
      queue(main_queue),
      menu(TrayMenuHooks{
          .accepting = [this] { return !finishing; },
          .row_changed = [this](const window_protocol::MenuRow& row) { windows.row_changed(row); },
      }),
      tray(TrayHooks{
          .grace = options.no_tray_grace,
          .activated = [this] { reopen(); },
          // Nothing else on screen leads to the program: show its window.
          .no_tray =
              [this] {
                if (!finishing && windows.empty()) deliver(ReopenEvent{});
              },
      }),
      windows(
          WindowProgram{window_program_path(options), options.window_answer_bound},
          WindowHostsHooks{
              .key_pressed = [this](uint32_t id) { menu.key_pressed(id); },
              .row_chosen = [this](uint32_t id) { menu.row_chosen(id); },
              .window_gone = [this](const std::string& label, WindowEnd how,
                                    bool open_pending) { window_gone(label, how, open_pending); },
          }) {}

// --- tasks ---

gboolean LinuxShell::State::drain_queue(gpointer data) {
  auto* d = static_cast<State*>(data);
  if (d->queue.drain()) return G_SOURCE_CONTINUE;
  // Finished: teardown must not remove it again.
  std::lock_guard lock(d->sources_mutex);
  std::erase(d->drain_sources, g_source_get_id(g_main_current_source()));
  return G_SOURCE_REMOVE;
}

void LinuxShell::State::wake() {
  std::lock_guard lock(sources_mutex);
  drain_sources.push_back(g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, this, nullptr));
}

void LinuxShell::State::remove_drain_sources() {
  std::lock_guard lock(sources_mutex);
  for (guint source : drain_sources) g_source_remove(source);
  drain_sources.clear();
}

// --- lifecycle ---

gboolean LinuxShell::State::on_unix_signal(gpointer data) {
  // The system is ending the program: the program's handler stops what it
  // launched, and the request cannot be refused.
  static_cast<State*>(data)->exit_requested(0, false);
  return G_SOURCE_CONTINUE;
}

void LinuxShell::State::on_activate(GApplication*, gpointer data) {
  auto* d = static_cast<State*>(data);
  // The first activation is the primary instance's own start; every later
  // one is a second start of the program handing over to this one.
  if (!d->own_activate_seen) {
    d->own_activate_seen = true;
    return;
  }
  d->reopen();
}

void LinuxShell::State::deliver(const RunEvent& event) {
  if (on_event) on_event(event);
}

void LinuxShell::State::reopen() {
  if (!finishing) deliver(ReopenEvent{});
}

void LinuxShell::State::exit_requested(std::optional<int> code, bool preventable) {
  if (finishing) return;
  bool prevent = false;
  deliver(ExitRequestedEvent{code, &prevent});
  if (prevent && preventable) return;
  finish(code.value_or(0));
}

void LinuxShell::State::window_gone(const std::string& label, WindowEnd how, bool open_pending) {
  if (finishing) return;
  deliver(WindowDestroyedEvent{label});
  // A window shown on request that then hung never came: the request stands,
  // for a fresh window, as a second start's would.
  if (how == WindowEnd::Hung && open_pending) {
    deliver(ReopenEvent{});
    return;
  }
  if (!windows.empty()) return;
  // The last window is gone: an exit request, from the loop, unless a window
  // has come back by then.
  queue.post([this] {
    if (!windows.empty()) return;
    // With no tray, the closed window was the user's way in: the program ends.
    exit_requested(tray.absent() ? std::optional<int>(0) : std::nullopt, true);
  });
}

void LinuxShell::State::finish(int code) {
  if (finishing) return;
  finishing = true;
  exit_code = code;
  deliver(ExitEvent{});
  queue.close();
  // A panel's own loop would keep the program waiting for an answer.
  windows.close_panels();
  if (app != nullptr) g_application_quit(G_APPLICATION(app));
}

void LinuxShell::State::teardown() {
  queue.close();
  finishing = true;
  remove_panel_hooks();
  for (guint source : signal_sources) g_source_remove(source);
  signal_sources.clear();
  windows.destroy();
  tray.clear();
  menu.clear();
  remove_tray_files();
  remove_drain_sources();
  g_clear_object(&app);
}

// While the loop runs, the page panels are shown by the window programs.
void LinuxShell::State::install_panel_hooks() {
  objc::set_alert_presenter([this](objc::NSAlert& alert) {
    if (finishing || !queue.on_main_thread()) return objc::NSModalResponseAbort;
    return windows.present_alert(alert);
  });
  objc::set_activation_hook([this](objc::BOOL) {
    if (queue.on_main_thread()) windows.activate();
  });
  panel_hooks = true;
}

void LinuxShell::State::remove_panel_hooks() {
  if (!panel_hooks) return;
  objc::set_alert_presenter({});
  objc::set_activation_hook({});
  panel_hooks = false;
}

LinuxShell::LinuxShell(LinuxShellOptions options)
    : state_(std::make_unique<State>(std::move(options), queue())) {}

LinuxShell::~LinuxShell() {
  state_->teardown();
}

Result<int> LinuxShell::run(std::function<Status(Shell&)> setup,
                            std::function<void(const RunEvent&)> on_event) {
  State& d = *state_;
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
  g_signal_connect(d.app, "activate", G_CALLBACK(State::on_activate), &d);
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
    d.signal_sources.push_back(g_unix_signal_add(sig, State::on_unix_signal, &d));
  }
  if (Status st = setup(*this); !st.ok()) {
    // Nothing setup made or queued may run. The loop still has to start and
    // end once, with nothing holding it: the application's shutdown is what
    // lets go of its name on the bus.
    d.queue.close();
    d.finishing = true;
    d.windows.destroy();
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
  int p = state_->policy.load();
  if (p < 0) return std::nullopt;
  return static_cast<ActivationPolicy>(p);
}

void LinuxShell::wake_main() {
  state_->wake();
}

void LinuxShell::request_exit_impl(int code) {
  State* d = state_.get();
  if (d->queue.post([d, code] { d->exit_requested(code, true); })) return;
  // The loop is gone: clean up what the shell left on disk and end now.
  remove_tray_files();
  std::fflush(nullptr);
  ::_exit(code);
}

Status LinuxShell::set_activation_policy_impl(ActivationPolicy policy) {
  state_->policy.store(static_cast<int>(policy));
  return {};
}

// --- the menus and the tray ---

Result<MenuItem> LinuxShell::create_item_impl(const MenuItemSpec& spec) {
  return state_->menu.create_item(spec);
}

Result<Menu> LinuxShell::create_menu_impl(const std::vector<MenuItem>& items) {
  return state_->menu.create_menu(items);
}

Status LinuxShell::set_item_text_impl(MenuItem item, const std::string& text) {
  return state_->menu.set_item_text(item, text);
}

Result<bool> LinuxShell::item_checked_impl(MenuItem item) {
  return state_->menu.item_checked(item);
}

Status LinuxShell::set_item_checked_impl(MenuItem item, bool checked) {
  return state_->menu.set_item_checked(item, checked);
}

Status LinuxShell::create_tray_icon_impl(TrayIconSpec spec) {
  State& d = *state_;
  if (d.tray.exists()) return "the status-bar icon exists already";
  if (spec.id.empty()) return "the status-bar icon needs an id";
  DbusmenuMenuitem* root = d.menu.root(spec.menu);
  if (root == nullptr) return "no such menu";
  if (!valid_image(spec.image)) return "the icon image is not a valid image";
  GDBusConnection* bus = d.app != nullptr ? g_application_get_dbus_connection(d.app) : nullptr;
  if (bus == nullptr) return "the session bus is not connected";
  const Menu menu = spec.menu;
  auto on_chosen = std::move(spec.on_menu_event);
  if (Status st = d.tray.create(bus, std::move(spec), root, icon_theme_dir(d.options)); !st.ok()) {
    return st;
  }
  d.menu.show_in_tray(menu, std::move(on_chosen));
  return {};
}

Status LinuxShell::set_tray_tooltip_impl(const std::string& text) {
  return state_->tray.set_tooltip(text);
}

// --- the windows ---

bool LinuxShell::has_window_impl(const std::string& label) {
  return state_->windows.find(label) != nullptr;
}

Status LinuxShell::create_window_impl(WindowSpec spec) {
  State& d = *state_;
  window_protocol::CreateRequest request;
  request.url = spec.url;
  request.title = spec.title;
  request.width = spec.width;
  request.height = spec.height;
  request.min_width = spec.min_width;
  request.min_height = spec.min_height;
  request.centered = spec.centered;
  request.keys = d.menu.keys();
  request.menu = d.menu.rows();
  request.application_id = d.options.application_id;
  request.icon_theme_dir = icon_theme_dir(d.options);
  request.window_icon = d.options.window_icon;
  request.fallback_page = d.options.fallback_page;
  return d.windows.create(std::move(spec), std::move(request));
}

Status LinuxShell::unminimize_window_impl(const std::string& label) {
  WindowHost* h = state_->windows.find(label);
  return h != nullptr ? h->unminimize() : Status(kNoWindow);
}

Status LinuxShell::show_window_impl(const std::string& label) {
  WindowHost* h = state_->windows.find(label);
  return h != nullptr ? h->show() : Status(kNoWindow);
}

Status LinuxShell::focus_window_impl(const std::string& label) {
  WindowHost* h = state_->windows.find(label);
  return h != nullptr ? h->focus() : Status(kNoWindow);
}

Status LinuxShell::load_window_url_impl(const std::string& label, const std::string& url) {
  WindowHost* h = state_->windows.find(label);
  return h != nullptr ? h->load(url) : Status(kNoWindow);
}

Result<bool> LinuxShell::any_window_focused_impl() {
  return state_->windows.any_focused();
}

Status LinuxShell::with_webview_impl(const std::string& label,
                                     std::function<void(NativeWebView)> callback) {
  if (state_->windows.find(label) == nullptr) return kNoWindow;
  State* d = state_.get();
  bool posted = post([d, label, cb = std::move(callback)] {
    if (WindowHost* h = d->windows.find(label)) cb(h->web_view());
  });
  if (!posted) return kLoopEnded;
  return {};
}

}  // namespace quillmere::platform
