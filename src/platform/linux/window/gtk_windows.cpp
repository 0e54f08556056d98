// The window program's windows: GTK is initialised here, and each window is
// a GtkWindow holding a web view, found by label.
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/window/gtk_fit.h"
#include "platform/linux/window/gtk_module.h"

namespace quillmere::platform {

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  if (!valid_image(image)) return nullptr;
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

GdkModifierType gdk_modifiers(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & WindowKey::Control) mask |= GDK_CONTROL_MASK;
  if (modifiers & WindowKey::Shift) mask |= GDK_SHIFT_MASK;
  if (modifiers & WindowKey::Alt) mask |= GDK_MOD1_MASK;
  if (modifiers & WindowKey::Super) mask |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(mask);
}

namespace {

constexpr char kNoWindow[] = "no such window";
constexpr char kLabelKey[] = "quillmere-label";
// How long a window asked to de-iconify may take to say it has, for a focus
// asked meanwhile to still land.
constexpr gint64 kDeiconifyWaitUs = 3 * G_USEC_PER_SEC;

struct PressedKey {
  std::weak_ptr<ViewClient> client;
  uint32_t id = 0;
};

gboolean on_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* key = static_cast<PressedKey*>(data);
  if (auto client = key->client.lock()) client->key_pressed(key->id);
  return TRUE;
}

// Ctrl+W closes the window the way the window manager's close button does.
gboolean on_close_key(GtkAccelGroup*, GObject* window, guint, GdkModifierType, gpointer) {
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

// The menu's keys act while the window has the keyboard, as a menu bar's
// would (Ctrl+Q quits, Ctrl+O opens, through the menu's receiver); Ctrl+W
// closes the window.
void add_window_keys(GtkWindow* window, const std::vector<WindowKey>& keys,
                     const std::shared_ptr<ViewClient>& client) {
  GtkAccelGroup* group = gtk_accel_group_new();
  for (const WindowKey& key : keys) {
    auto* pressed = new PressedKey{client, key.id};
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_key), pressed, [](gpointer p, GClosure*) {
      delete static_cast<PressedKey*>(p);
    });
    gtk_accel_group_connect(group, key.keysym, gdk_modifiers(key.modifiers), GTK_ACCEL_VISIBLE,
                            closure);
  }
  gtk_accel_group_connect(group, GDK_KEY_w, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0),
                          g_cclosure_new(G_CALLBACK(on_close_key), nullptr, nullptr));
  gtk_window_add_accel_group(window, group);
  g_object_unref(group);
}

class GtkWindows final : public Windows {
 public:
  explicit GtkWindows(const WindowsOptions& options)
      : options_(options), web_views_(make_web_views(options.fallback_page, options.on_unused)) {}
  ~GtkWindows() override {
    destroy_windows();
    web_views_.reset();
  }
  GtkWindows(const GtkWindows&) = delete;
  GtkWindows& operator=(const GtkWindows&) = delete;

  Status create_window(const WindowDescription& spec, std::shared_ptr<ViewClient> client,
                       std::vector<WindowKey> keys, std::vector<MenuRow> menu) override {
    if (spec.label.empty()) return "a window needs a label";
    if (windows_.count(spec.label) != 0) {
      return "a window labelled \"" + spec.label + "\" exists already";
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, spec.title.c_str());
    const WindowSize minimum{static_cast<int>(std::lround(spec.min_width)),
                             static_cast<int>(std::lround(spec.min_height))};
    if (spec.width > 0 && spec.height > 0) {
      gtk_window_set_default_size(w, static_cast<int>(std::lround(spec.width)),
                                  static_cast<int>(std::lround(spec.height)));
    }
    if (minimum.width > 0 || minimum.height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = minimum.width;
      geometry.min_height = minimum.height;
      gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (options_.window_icon) {
      if (GdkPixbuf* icon = pixbuf_from_rgba(*options_.window_icon)) {
        gtk_window_set_icon(w, icon);
        g_object_unref(icon);
      }
    }

    if (!menu.empty()) add_window_menu(w, spec.title, menu, keys, client);
    add_window_keys(w, keys, client);
    GtkWidget* view = web_views_->create_view(std::move(client), spec.url);
    gtk_container_add(GTK_CONTAINER(window), view);

    g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strdup(spec.label.c_str()), g_free);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window, "realize", G_CALLBACK(on_window_realize), this);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_window_active), this);
    windows_[spec.label] = Window{window, view};

    keep_within_monitor(w, minimum, TooBig::Maximize);
    gtk_widget_show_all(window);
    return {};
  }

  bool has_window(const std::string& label) const override { return windows_.count(label) != 0; }
  bool empty() const override { return windows_.empty(); }

  Status unminimize_window(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return kNoWindow;
    if (w->iconified) w->deiconify_deadline = g_get_monotonic_time() + kDeiconifyWaitUs;
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  }

  Status show_window(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return kNoWindow;
    gtk_widget_show(w->window);
    return {};
  }

  Status focus_window(const std::string& label) override {
    Window* w = find(label);
    if (w == nullptr) return kNoWindow;
    // Focusing neither un-minimises nor shows a window. Right after an
    // un-minimise the window still reads as minimised until the window
    // manager has answered: the focus waits for that answer instead of being
    // lost.
    if (w->iconified) {
      if (w->deiconify_deadline > g_get_monotonic_time()) w->focus_on_deiconify = true;
    } else if (gtk_widget_get_visible(w->window)) {
      present_now(GTK_WINDOW(w->window));
    }
    return {};
  }

  Status load_url(const std::string& label, const std::string& url) override {
    Window* w = find(label);
    if (w == nullptr) return kNoWindow;
    web_views_->load(w->view, url);
    return {};
  }

  void update_menu_row(const MenuRow& row) override {
    for (auto& [label, window] : windows_) update_window_menu_row(GTK_WINDOW(window.window), row);
  }

  void* web_view(const std::string& label) override {
    Window* w = find(label);
    return w != nullptr ? w->view : nullptr;
  }

  PanelAnswer run_panel(const PanelRequest& request) override {
    GtkWindow* parent = nullptr;
    for (auto it = windows_.begin(); parent == nullptr && it != windows_.end(); ++it) {
      if (gtk_widget_get_visible(it->second.window)) parent = GTK_WINDOW(it->second.window);
    }
    return run_gtk_panel(parent, request, {options_.icon_theme_dir, options_.window_icon},
                         open_panels_);
  }

  void close_panels() override {
    // Each running panel returns from its own loop once it has a response.
    const std::vector<GtkDialog*> open = open_panels_;
    for (GtkDialog* dialog : open) gtk_dialog_response(dialog, GTK_RESPONSE_NONE);
  }

  void activate_windows() override {
    // Bringing the program forward neither un-minimises nor shows a window.
    for (auto& [label, window] : windows_) {
      if (!window.iconified && gtk_widget_get_visible(window.window)) {
        present_now(GTK_WINDOW(window.window));
      }
    }
  }

  void destroy_windows() override {
    std::vector<GtkWidget*> all;
    for (auto& [label, window] : windows_) all.push_back(window.window);
    for (GtkWidget* window : all) gtk_widget_destroy(window);
    windows_.clear();
  }

 private:
  struct Window {
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    bool iconified = false;
    // While a de-iconify asked for is on its way (monotonic µs; 0: none),
    // and whether a focus waits for it.
    gint64 deiconify_deadline = 0;
    bool focus_on_deiconify = false;
  };

  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it != windows_.end() ? &it->second : nullptr;
  }

  // The window's entry, when the widget is still the one under its label.
  Window* of_widget(GtkWidget* widget, std::string* label_out = nullptr) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
    auto it = windows_.find(label != nullptr ? label : "");
    if (it == windows_.end() || it->second.window != widget) return nullptr;
    if (label_out != nullptr) *label_out = it->first;
    return &it->second;
  }

  static void on_window_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkWindows*>(data);
    std::string label;
    if (self->of_widget(widget, &label) == nullptr) return;
    self->windows_.erase(label);
    if (self->options_.on_destroyed) self->options_.on_destroyed(label);
  }

  static void on_window_realize(GtkWidget* widget, gpointer data) {
    set_application_id(GTK_WINDOW(widget), static_cast<GtkWindows*>(data)->options_.application_id);
  }

  // The window manager gave the window the keyboard, or took it away.
  static void on_window_active(GtkWidget* widget, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWindows*>(data);
    std::string label;
    if (self->of_widget(widget, &label) == nullptr || !self->options_.on_focus_changed) return;
    self->options_.on_focus_changed(label, gtk_window_is_active(GTK_WINDOW(widget)) != FALSE);
  }

  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    Window* w = static_cast<GtkWindows*>(data)->of_widget(widget);
    if (w == nullptr) return FALSE;
    w->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (w->iconified) return FALSE;
    // The de-iconify has landed: a focus asked while it was on its way is
    // carried out now, once, and only while it is still fresh.
    const bool focus = w->focus_on_deiconify && g_get_monotonic_time() < w->deiconify_deadline &&
                       gtk_widget_get_visible(widget);
    w->focus_on_deiconify = false;
    w->deiconify_deadline = 0;
    if (focus) present_now(GTK_WINDOW(widget));
    return FALSE;
  }

  WindowsOptions options_;
  std::unique_ptr<WebViews> web_views_;
  std::map<std::string, Window> windows_;
  std::vector<GtkDialog*> open_panels_;  // innermost last
};

}  // namespace

std::unique_ptr<Windows> make_windows(const WindowsOptions& options, std::string* error) {
  // Docks and task bars find a window's desktop entry by its Wayland app id
  // and its X11 class, which GDK takes from the program's name and class
  // (set once the toolkit has started, which sets it from the name,
  // capitalised): both are the application's identifier, the entry's name.
  if (!options.application_id.empty()) g_set_prgname(options.application_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    *error = display != nullptr && *display != '\0'
                 ? std::string("couldn't open the display ") + display
                 : std::string("no display to show a window on");
    return nullptr;
  }
  if (!options.application_id.empty()) gdk_set_program_class(options.application_id.c_str());
  return std::make_unique<GtkWindows>(options);
}

}  // namespace quillmere::platform
