// The window program's window: GTK is initialised here, and the window is a
// GtkWindow holding a web view.
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "window/gtk_fit.h"
#include "window/gtk_module.h"
#include "window/web_views.h"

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

}  // namespace

struct Window::Gtk {
  explicit Gtk(const WindowOptions& options)
      : options(options), web_views(options.fallback_page, options.on_unused) {}

  WindowOptions options;
  WebViews web_views;
  // Null until the window is made, and again once it has gone.
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  bool iconified = false;
  // While a de-iconify asked for is on its way (monotonic µs; 0: none), and
  // whether a focus waits for it.
  gint64 deiconify_deadline = 0;
  bool focus_on_deiconify = false;
  std::vector<GtkDialog*> open_panels;  // innermost last

  // Whether the widget is still the window (and not one destroyed earlier).
  bool is_window(GtkWidget* widget) const { return window != nullptr && widget == window; }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Gtk*>(data);
    if (!self->is_window(widget)) return;
    self->window = nullptr;
    self->view = nullptr;
    if (self->options.on_destroyed) self->options.on_destroyed();
  }

  static void on_realize(GtkWidget* widget, gpointer data) {
    set_application_id(GTK_WINDOW(widget), static_cast<Gtk*>(data)->options.application_id);
  }

  // The window manager gave the window the keyboard, or took it away.
  static void on_active(GtkWidget* widget, GParamSpec*, gpointer data) {
    auto* self = static_cast<Gtk*>(data);
    if (!self->is_window(widget) || !self->options.on_focus_changed) return;
    self->options.on_focus_changed(gtk_window_is_active(GTK_WINDOW(widget)) != FALSE);
  }

  static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Gtk*>(data);
    if (!self->is_window(widget)) return FALSE;
    self->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (self->iconified) return FALSE;
    // The de-iconify has landed: a focus asked while it was on its way is
    // carried out now, once, and only while it is still fresh.
    const bool focus = self->focus_on_deiconify &&
                       g_get_monotonic_time() < self->deiconify_deadline &&
                       gtk_widget_get_visible(widget);
    self->focus_on_deiconify = false;
    self->deiconify_deadline = 0;
    if (focus) present_now(GTK_WINDOW(widget));
    return FALSE;
  }
};

Window::Window(const WindowOptions& options) : gtk_(std::make_unique<Gtk>(options)) {}

Window::~Window() {
  destroy();
}

std::unique_ptr<Window> Window::open(const WindowOptions& options, std::string* error) {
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
  return std::unique_ptr<Window>(new Window(options));
}

Status Window::create(const WindowDescription& spec, std::shared_ptr<ViewClient> client,
                      std::vector<WindowKey> keys, std::vector<MenuRow> menu) {
  if (gtk_->window != nullptr) return "the window exists already";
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
  if (gtk_->options.window_icon) {
    if (GdkPixbuf* icon = pixbuf_from_rgba(*gtk_->options.window_icon)) {
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }
  }

  if (!menu.empty()) add_window_menu(w, spec.title, menu, keys, client);
  add_window_keys(w, keys, client);
  GtkWidget* view = gtk_->web_views.create_view(std::move(client), spec.url);
  gtk_container_add(GTK_CONTAINER(window), view);

  Gtk* g = gtk_.get();
  g_signal_connect(window, "destroy", G_CALLBACK(Gtk::on_destroy), g);
  g_signal_connect(window, "window-state-event", G_CALLBACK(Gtk::on_state), g);
  g_signal_connect(window, "realize", G_CALLBACK(Gtk::on_realize), g);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(Gtk::on_active), g);
  g->window = window;
  g->view = view;
  g->iconified = false;
  g->deiconify_deadline = 0;
  g->focus_on_deiconify = false;

  keep_within_monitor(w, minimum, TooBig::Maximize);
  gtk_widget_show_all(window);
  return {};
}

bool Window::exists() const {
  return gtk_->window != nullptr;
}

Status Window::unminimize() {
  if (gtk_->window == nullptr) return kNoWindow;
  if (gtk_->iconified) gtk_->deiconify_deadline = g_get_monotonic_time() + kDeiconifyWaitUs;
  gtk_window_deiconify(GTK_WINDOW(gtk_->window));
  return {};
}

Status Window::show() {
  if (gtk_->window == nullptr) return kNoWindow;
  gtk_widget_show(gtk_->window);
  return {};
}

Status Window::focus() {
  if (gtk_->window == nullptr) return kNoWindow;
  // Focusing neither un-minimises nor shows the window. Right after an
  // un-minimise the window still reads as minimised until the window manager
  // has answered: the focus waits for that answer instead of being lost.
  if (gtk_->iconified) {
    if (gtk_->deiconify_deadline > g_get_monotonic_time()) gtk_->focus_on_deiconify = true;
  } else if (gtk_widget_get_visible(gtk_->window)) {
    present_now(GTK_WINDOW(gtk_->window));
  }
  return {};
}

Status Window::load_url(const std::string& url) {
  if (gtk_->window == nullptr) return kNoWindow;
  gtk_->web_views.load(gtk_->view, url);
  return {};
}

void Window::update_menu_row(const MenuRow& row) {
  if (gtk_->window != nullptr) update_window_menu_row(GTK_WINDOW(gtk_->window), row);
}

void* Window::web_view() const {
  return gtk_->view;
}

PanelAnswer Window::run_panel(const PanelRequest& request) {
  GtkWindow* parent = gtk_->window != nullptr && gtk_widget_get_visible(gtk_->window)
                          ? GTK_WINDOW(gtk_->window)
                          : nullptr;
  return run_gtk_panel(parent, request, {gtk_->options.icon_theme_dir, gtk_->options.window_icon},
                       gtk_->open_panels);
}

void Window::close_panels() {
  // Each running panel returns from its own loop once it has a response.
  const std::vector<GtkDialog*> open = gtk_->open_panels;
  for (GtkDialog* dialog : open) gtk_dialog_response(dialog, GTK_RESPONSE_NONE);
}

void Window::activate() {
  // Bringing the program forward neither un-minimises nor shows the window.
  if (gtk_->window != nullptr && !gtk_->iconified && gtk_widget_get_visible(gtk_->window)) {
    present_now(GTK_WINDOW(gtk_->window));
  }
}

void Window::destroy() {
  // Its "destroy" signal tells that it has gone.
  if (gtk_->window != nullptr) gtk_widget_destroy(gtk_->window);
  gtk_->window = nullptr;
  gtk_->view = nullptr;
}

}  // namespace quillmere::platform
