#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/system_programs.h"

namespace quillmere::platform {
namespace {

using Impl = GtkShell::Impl;

constexpr char kLoopEnded[] = "the event loop has ended";
constexpr char kNotMainThread[] = "called off the main thread";

gboolean drain_queue(gpointer data) {
  return static_cast<Impl*>(data)->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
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
  if (!d->finishing) d->deliver(ReopenEvent{});
}

void on_item_activate(GtkMenuItem* widget, gpointer data) {
  auto* item = static_cast<Impl::Item*>(data);
  if (!gtk_widget_is_sensitive(GTK_WIDGET(widget))) {
    // A panel may still send a click for a disabled item. GTK has flipped a
    // check item already by now; a disabled item is never chosen, so undo it.
    if (item->kind == MenuItemKind::Check) {
      auto* check = GTK_CHECK_MENU_ITEM(widget);
      g_signal_handler_block(widget, item->activate_handler);
      gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
      g_signal_handler_unblock(widget, item->activate_handler);
    }
    return;
  }
  // A check item has toggled itself before this handler runs, so the
  // receiver reads the new mark.
  Impl* d = item->impl;
  if (!d->finishing && d->on_menu_event) d->on_menu_event(item->id);
}

// "CmdOrCtrl+O" and the like. The command key of a Mac is Control here.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  *key = 0;
  *mods = static_cast<GdkModifierType>(0);
  gchar** parts = g_strsplit(text.c_str(), "+", -1);
  guint n = g_strv_length(parts);
  bool ok = n > 0;
  for (guint i = 0; ok && i + 1 < n; ++i) {
    gchar* m = g_ascii_strdown(parts[i], -1);
    std::string name = m;
    g_free(m);
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_CONTROL_MASK);
    } else if (name == "shift") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SHIFT_MASK);
    } else if (name == "alt" || name == "option") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_MOD1_MASK);
    } else if (name == "super" || name == "cmd" || name == "command" || name == "meta") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SUPER_MASK);
    } else {
      ok = false;
    }
  }
  if (ok) {
    const char* k = parts[n - 1];
    if (k[0] != '\0' && k[1] == '\0') {
      *key = gdk_unicode_to_keyval(g_ascii_tolower(k[0]));
    } else {
      *key = gdk_keyval_from_name(k);
    }
    ok = *key != 0 && *key != GDK_KEY_VoidSymbol;
  }
  g_strfreev(parts);
  return ok;
}

std::string os_error(int code) {
  return std::string(g_strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Private to this process; the same path from any thread, so an immediate exit
// from a worker can remove it too.
std::string runtime_dir_path() {
  return std::string(g_get_user_runtime_dir()) + "/quillmere-" + std::to_string(::getpid());
}

bool has_tray_icon(const std::string& theme) {
  if (theme.empty()) return false;
  const std::string svg = theme + "/hicolor/scalable/status/" + std::string(kTrayIconName) + ".svg";
  return g_file_test(svg.c_str(), G_FILE_TEST_IS_REGULAR);
}

// The image as a PNG file in the runtime folder; its path.
Result<std::string> write_icon_file(GdkPixbuf* pixbuf) {
  const std::string dir = runtime_dir_path();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return Result<std::string>::failure(os_error(errno));
  }
  const std::string path = dir + "/tray-icon.png";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
    std::string message = error->message;
    g_error_free(error);
    return Result<std::string>::failure(message);
  }
  return path;
}

}  // namespace

std::string Impl::icon_theme_dir() const {
  if (!options.icon_theme_dir.empty()) return options.icon_theme_dir;
  const std::string resources = resource_dir();
  return resources.empty() ? std::string() : resources + "/icons";
}

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 ||
      image.height > INT_MAX / 4 / image.width ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// --- tasks ---

bool Impl::enqueue(Queued q) {
  std::lock_guard lock(mutex);
  if (closed) return false;
  queue.push_back(std::move(q));
  if (drain_source == 0) {
    drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, this, nullptr);
  }
  return true;
}

bool Impl::drain() {
  // Only what is queued now, so a task that posts again cannot starve the loop.
  size_t n;
  {
    std::lock_guard lock(mutex);
    n = queue.size();
  }
  for (size_t i = 0; i < n; ++i) {
    Queued q;
    {
      std::lock_guard lock(mutex);
      if (closed || queue.empty()) break;
      q = std::move(queue.front());
      queue.pop_front();
    }
    q.task();
    if (q.done) q.done->set_value(true);
  }
  std::lock_guard lock(mutex);
  if (closed || queue.empty()) {
    drain_source = 0;
    return false;
  }
  return true;
}

void Impl::close_queue() {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mutex);
    closed = true;
    dropped.swap(queue);
  }
  // Free each task before its waiter returns: it may refer to the waiter's stack.
  for (auto& q : dropped) {
    q.task = nullptr;
    if (q.done) q.done->set_value(false);
  }
}

bool Impl::run_on_main(Task task) {
  if (std::this_thread::get_id() == main_thread) {
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
    }
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  if (!enqueue({std::move(task), done})) return false;
  return result.get();
}

Status Impl::on_main(const std::function<Status()>& op) {
  Status result = kLoopEnded;
  if (!run_on_main([&] { result = op(); })) return kLoopEnded;
  return result;
}

// --- lifecycle ---

void Impl::deliver(const RunEvent& event) {
  if (on_event) on_event(event);
}

void Impl::exit_requested(std::optional<int> code, bool preventable) {
  if (finishing) return;
  bool prevent = false;
  deliver(ExitRequestedEvent{code, &prevent});
  if (prevent && preventable) return;
  finish(code.value_or(0));
}

void Impl::finish(int code) {
  if (finishing) return;
  finishing = true;
  exit_code = code;
  deliver(ExitEvent{});
  close_queue();
  // A panel's own loop would keep the program waiting for an answer.
  close_panels();
  if (app != nullptr) g_application_quit(G_APPLICATION(app));
}

void Impl::remove_runtime_dir() {
  std::error_code ec;
  std::filesystem::remove_all(runtime_dir_path(), ec);
}

void Impl::teardown() {
  close_queue();
  finishing = true;
  remove_panel_hooks();
  for (guint source : signal_sources) g_source_remove(source);
  signal_sources.clear();
  destroy_windows();
  g_clear_object(&indicator);
  on_menu_event = nullptr;
  for (auto& item : items) {
    if (item->activate_handler != 0)
      g_signal_handler_disconnect(item->widget, item->activate_handler);
  }
  for (GtkWidget* menu : menus) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
  menus.clear();
  for (auto& item : items) {
    gtk_widget_destroy(item->widget);
    g_object_unref(item->widget);
  }
  items.clear();
  g_clear_object(&accel_group);
  web_views.reset();
  remove_runtime_dir();
  {
    std::lock_guard lock(mutex);
    if (drain_source != 0) g_source_remove(drain_source);
    drain_source = 0;
  }
  g_clear_object(&app);
}

GtkShell::GtkShell(GtkAppOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GtkShell::~GtkShell() {
  impl_->teardown();
}

Result<int> GtkShell::run(std::function<Status(Shell&)> setup,
                          std::function<void(const RunEvent&)> on_event) {
  Impl& d = *impl_;
  const std::string& id = d.options.application_id;
  if (!g_application_id_is_valid(id.c_str())) {
    return Result<int>::failure("\"" + id + "\" is not a valid application identifier");
  }
  if (d.options.window_icon) {
    GdkPixbuf* icon = pixbuf_from_rgba(*d.options.window_icon);
    if (icon == nullptr) return Result<int>::failure("the window icon is not a valid image");
    g_object_unref(icon);
  }

  d.app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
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
    // end once, with nothing holding it: GTK's shutdown is what lets go of
    // the application, and with it its name on the bus.
    d.close_queue();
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

std::optional<ActivationPolicy> GtkShell::activation_policy() const {
  int p = impl_->policy.load();
  if (p < 0) return std::nullopt;
  return static_cast<ActivationPolicy>(p);
}

bool GtkShell::post(Task task) {
  return impl_->enqueue({std::move(task), nullptr});
}

bool GtkShell::run_on_main(Task task) {
  return impl_->run_on_main(std::move(task));
}

bool GtkShell::on_main_thread() const {
  return std::this_thread::get_id() == impl_->main_thread;
}

void GtkShell::request_exit(int code) {
  Impl* d = impl_.get();
  if (d->enqueue({[d, code] { d->exit_requested(code, true); }, nullptr})) return;
  // The loop is gone: clean up what the shell left on disk and end now.
  Impl::remove_runtime_dir();
  std::fflush(nullptr);
  ::_exit(code);
}

// --- menus ---

Impl::Item* Impl::item_at(MenuItem item) {
  if (item.index < 0 || item.index >= static_cast<int>(items.size())) return nullptr;
  return items[item.index].get();
}

Result<MenuItem> GtkShell::create_item(const MenuItemSpec& spec) {
  if (!on_main_thread()) return Result<MenuItem>::failure(kNotMainThread);
  Impl& d = *impl_;
  guint key = 0;
  GdkModifierType mods{};
  bool has_accel = !spec.accelerator.empty() && spec.kind != MenuItemKind::Separator;
  if (has_accel && !parse_accelerator(spec.accelerator, &key, &mods)) {
    return Result<MenuItem>::failure("unknown accelerator \"" + spec.accelerator + "\"");
  }
  if (d.accel_group == nullptr) d.accel_group = gtk_accel_group_new();

  GtkWidget* widget = nullptr;
  switch (spec.kind) {
    case MenuItemKind::Separator:
      widget = gtk_separator_menu_item_new();
      break;
    case MenuItemKind::Check:
      widget = gtk_check_menu_item_new_with_label(spec.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), spec.checked);
      break;
    case MenuItemKind::Text:
      widget = gtk_menu_item_new_with_label(spec.text.c_str());
      break;
  }
  g_object_ref_sink(widget);
  if (has_accel) {
    gtk_widget_add_accelerator(widget, "activate", d.accel_group, key, mods, GTK_ACCEL_VISIBLE);
  }
  gtk_widget_set_sensitive(widget, spec.enabled);
  // AppIndicator exports only shown items.
  gtk_widget_show(widget);

  auto item = std::make_unique<Impl::Item>();
  item->impl = &d;
  item->widget = widget;
  item->id = spec.id;
  item->kind = spec.kind;
  if (spec.kind != MenuItemKind::Separator) {
    item->activate_handler =
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), item.get());
  }
  d.items.push_back(std::move(item));
  return MenuItem{static_cast<int>(d.items.size()) - 1};
}

Result<Menu> GtkShell::create_menu(const std::vector<MenuItem>& list) {
  if (!on_main_thread()) return Result<Menu>::failure(kNotMainThread);
  Impl& d = *impl_;
  for (size_t i = 0; i < list.size(); ++i) {
    Impl::Item* item = d.item_at(list[i]);
    if (item == nullptr) return Result<Menu>::failure("no such menu item");
    bool repeated = false;
    for (size_t j = 0; j < i; ++j) repeated = repeated || list[j] == list[i];
    if (repeated || gtk_widget_get_parent(item->widget) != nullptr) {
      return Result<Menu>::failure("a menu item can be in one menu only");
    }
  }
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  if (d.accel_group == nullptr) d.accel_group = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), d.accel_group);
  for (MenuItem m : list) gtk_menu_shell_append(GTK_MENU_SHELL(menu), d.item_at(m)->widget);
  d.menus.push_back(menu);
  return Menu{static_cast<int>(d.menus.size()) - 1};
}

Status GtkShell::set_item_text(MenuItem item, const std::string& text) {
  Impl& d = *impl_;
  return d.on_main([&]() -> Status {
    Impl::Item* it = d.item_at(item);
    if (it == nullptr) return "no such menu item";
    if (it->kind == MenuItemKind::Separator) return "a separator has no text";
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->widget), text.c_str());
    return {};
  });
}

Result<bool> GtkShell::item_checked(MenuItem item) {
  Impl& d = *impl_;
  bool checked = false;
  Status st = d.on_main([&]() -> Status {
    Impl::Item* it = d.item_at(item);
    if (it == nullptr) return "no such menu item";
    if (it->kind != MenuItemKind::Check) return "not a check item";
    checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->widget));
    return {};
  });
  if (!st.ok()) return Result<bool>::failure(st.error());
  return checked;
}

Status GtkShell::set_item_checked(MenuItem item, bool checked) {
  Impl& d = *impl_;
  return d.on_main([&]() -> Status {
    Impl::Item* it = d.item_at(item);
    if (it == nullptr) return "no such menu item";
    if (it->kind != MenuItemKind::Check) return "not a check item";
    // GTK activates the item when its mark changes; that is not a choice.
    g_signal_handler_block(it->widget, it->activate_handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->widget), checked);
    g_signal_handler_unblock(it->widget, it->activate_handler);
    return {};
  });
}

// --- the status-bar icon ---

Status GtkShell::create_tray_icon(TrayIconSpec spec) {
  if (!on_main_thread()) return kNotMainThread;
  Impl& d = *impl_;
  if (d.indicator != nullptr) return "the status-bar icon exists already";
  if (spec.id.empty()) return "the status-bar icon needs an id";
  if (spec.menu.index < 0 || spec.menu.index >= static_cast<int>(d.menus.size())) {
    return "no such menu";
  }
  GdkPixbuf* pixbuf = pixbuf_from_rgba(spec.image);
  if (pixbuf == nullptr) return "the icon image is not a valid image";

  // Panels draw a named icon from a theme path as a theme icon: a symbolic
  // one in their own foreground colour, which is what a template image means.
  const std::string theme = d.icon_theme_dir();
  if (spec.template_image && has_tray_icon(theme)) {
    g_object_unref(pixbuf);
    d.indicator = app_indicator_new_with_path(
        spec.id.c_str(), kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme.c_str());
  } else {
    // AppIndicator takes any other icon from a file.
    auto path = write_icon_file(pixbuf);
    g_object_unref(pixbuf);
    if (!path.ok()) return path.error();
    d.indicator = app_indicator_new(spec.id.c_str(), path->c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  }
  app_indicator_set_title(d.indicator, spec.tooltip.c_str());
  app_indicator_set_menu(d.indicator, GTK_MENU(d.menus[spec.menu.index]));
  app_indicator_set_status(d.indicator, APP_INDICATOR_STATUS_ACTIVE);
  d.on_menu_event = std::move(spec.on_menu_event);
  return {};
}

Status GtkShell::set_activation_policy(ActivationPolicy policy) {
  impl_->policy.store(static_cast<int>(policy));
  return {};
}

}  // namespace quillmere::platform
