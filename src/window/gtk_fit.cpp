// Fitting a toplevel to its monitor's work area, as a Mac keeps a window
// within the screen's visible frame. GTK sizes a window's content; what the
// user sees as the window is more: a client-side title bar (with a shadow
// around it that is not counted as the window) or the window manager's frame.
// So the whole window is measured, and the content sized to leave it room.
#include "window/gtk_fit.h"

#include <algorithm>
#include <optional>

// After the project's headers: the X11 ones define macros their names clash with.
// clang-format off
#include <gdk/gdkx.h>
// clang-format on

namespace quillmere::platform {
namespace {

constexpr char kFitKey[] = "quillmere-fit";

struct Fit {
  WindowSize minimum;
  TooBig too_big = TooBig::Shrink;
  // Looked at again only when the window's size has changed since, so that a
  // size GTK or the window manager will not give (GTK keeps a window as big
  // as its content needs) is asked for once, not over and over, while a
  // dialog that sizes itself again (as the file chooser does once it is on
  // screen) is fitted again each time.
  WindowSize seen;
  bool placed = false;
  // The work area has changed since the window was last fitted.
  bool area_changed = false;
  guint idle = 0;
};

// Why a window is fitted: it is about to be shown, it is on screen (shown,
// or resized), or its work area changed.
enum class Moment { Realized, Shown, AreaChanged };

// A window as it stands: on the screen with its frame (no shadow), and the
// content size GTK works with.
struct Measure {
  WindowRect outer;
  WindowSize inner;
};

void add_to_union(GtkWidget* child, gpointer data) {
  if (GTK_IS_POPOVER(child) || !gtk_widget_get_visible(child)) return;
  GtkAllocation a;
  gtk_widget_get_allocation(child, &a);
  auto* u = static_cast<std::optional<GdkRectangle>*>(data);
  if (*u) {
    gdk_rectangle_union(&**u, &a, &**u);
  } else {
    *u = a;
  }
}

// The part of the window's own surface that is the window. With client-side
// decorations on a compositing display GTK draws a shadow around the title
// bar and the content, which neither the compositor nor the window manager
// counts: the window is its title bar and content, GTK's children of the
// toplevel. Otherwise (no decorations of GTK's, or solid ones that have no
// shadow) the whole surface is.
GdkRectangle visible_part(GtkWindow* window) {
  GtkAllocation all;
  gtk_widget_get_allocation(GTK_WIDGET(window), &all);
  all.x = all.y = 0;
  if (!gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(window)), "csd")) {
    return all;
  }
  std::optional<GdkRectangle> parts;
  gtk_container_forall(GTK_CONTAINER(window), add_to_union, &parts);
  return parts.value_or(all);
}

Measure measure(GtkWindow* window) {
  Measure m;
  gtk_window_get_size(window, &m.inner.width, &m.inner.height);
  const GdkRectangle visible = visible_part(window);
  m.outer = {visible.x, visible.y, visible.width, visible.height};
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return m;
  // The window manager's frame, where it draws one, lies around the surface;
  // elsewhere the frame extents are the surface's own.
  int x = 0, y = 0;
  gdk_window_get_origin(surface, &x, &y);
  GdkRectangle frame;
  gdk_window_get_frame_extents(surface, &frame);
  const int left = std::max(0, x - frame.x);
  const int top = std::max(0, y - frame.y);
  const int right = std::max(0, frame.x + frame.width - x - gdk_window_get_width(surface));
  const int bottom = std::max(0, frame.y + frame.height - y - gdk_window_get_height(surface));
  m.outer = {x + visible.x - left, y + visible.y - top, visible.width + left + right,
             visible.height + top + bottom};
  return m;
}

// Once shown, the monitor the window is on; before, a dialog goes over its
// parent and a new window on the primary monitor.
GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (gtk_widget_get_mapped(GTK_WIDGET(window))) {
    return gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(window)));
  }
  GtkWindow* parent = gtk_window_get_transient_for(window);
  if (parent != nullptr && gtk_widget_get_mapped(GTK_WIDGET(parent))) {
    return gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(parent)));
  }
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  return primary != nullptr ? primary : gdk_display_get_monitor(display, 0);
}

// Empty, which limits nothing, when there is no monitor.
WindowRect work_area(GdkMonitor* monitor) {
  if (monitor == nullptr) return {};
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

// Whether asking for a maximised window gets one: on X11 only with a window
// manager that says it maximises.
bool maximizes(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(display)) return true;
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  return gdk_x11_screen_supports_net_wm_hint(
             screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT")) &&
         gdk_x11_screen_supports_net_wm_hint(
             screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_HORZ"));
}

bool left_to_window_manager(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  constexpr unsigned kItsOwn = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                               GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_ICONIFIED;
  return surface != nullptr && (gdk_window_get_state(surface) & kItsOwn) != 0;
}

void fit_now(GtkWindow* window, Fit& fit, Moment moment) {
  const bool shown = gtk_widget_get_mapped(GTK_WIDGET(window));
  if (shown && left_to_window_manager(window)) return;
  const Measure m = measure(window);
  const WindowRect area = work_area(monitor_of(window));
  const WindowSize frame{std::max(0, m.outer.width - m.inner.width),
                         std::max(0, m.outer.height - m.inner.height)};
  const WindowSize size = fit_window_size(m.inner, fit.minimum, {area.width, area.height}, frame);
  const bool resize = !(size == m.inner);
  if (resize) gtk_window_resize(window, size.width, size.height);
  // Too big when it first shows, with its frame, or for a new work area; the
  // size it was given is its size once the user restores it.
  const bool first = shown && !fit.placed;
  if (resize && fit.too_big == TooBig::Maximize && (moment != Moment::Shown || first) &&
      maximizes(window)) {
    gtk_window_maximize(window);
    return;
  }
  // A window on screen is placed once, again after each resize here, and
  // again when its work area changes. Wayland leaves placing to the
  // compositor.
  if (!shown) return;
  fit.placed = true;
  if (!(first || resize || moment == Moment::AreaChanged) ||
      !GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
    return;
  }
  GtkWindowPosition position = GTK_WIN_POS_NONE;
  g_object_get(window, "window-position", &position, nullptr);
  const bool centred =
      resize && (position == GTK_WIN_POS_CENTER || position == GTK_WIN_POS_CENTER_ALWAYS);
  const WindowRect to = place_window(
      {m.outer.x, m.outer.y, size.width + frame.width, size.height + frame.height}, area, centred);
  if (to.x == m.outer.x && to.y == m.outer.y) return;
  // The window's own position is its frame's or surface's: moved by as much.
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_move(window, x + to.x - m.outer.x, y + to.y - m.outer.y);
}

Fit& fit_of(GtkWidget* window) {
  return *static_cast<Fit*>(g_object_get_data(G_OBJECT(window), kFitKey));
}

gboolean refit(gpointer data) {
  auto* window = GTK_WINDOW(data);
  Fit& fit = fit_of(GTK_WIDGET(window));
  fit.idle = 0;
  const Moment moment = fit.area_changed ? Moment::AreaChanged : Moment::Shown;
  fit.area_changed = false;
  if (gtk_widget_get_mapped(GTK_WIDGET(window))) fit_now(window, fit, moment);
  return G_SOURCE_REMOVE;
}

// After GTK has laid the window out and drawn it, so that its sizes and the
// window manager's frame are the new ones.
void refit_soon(GtkWidget* window) {
  Fit& fit = fit_of(window);
  if (fit.idle != 0 || !gtk_widget_get_mapped(window)) return;
  fit.idle = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, refit, g_object_ref(window), g_object_unref);
}

// The title bar GTK draws is there once the window is realised, and the size
// GTK is about to give the window is known, before anything is on screen.
void on_realize(GtkWidget* window, gpointer) {
  fit_now(GTK_WINDOW(window), fit_of(window), Moment::Realized);
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  refit_soon(window);
  return FALSE;
}

void on_size_allocate(GtkWidget* window, GdkRectangle* allocation, gpointer) {
  Fit& fit = fit_of(window);
  const WindowSize now{allocation->width, allocation->height};
  if (now == fit.seen) return;
  fit.seen = now;
  refit_soon(window);
}

// Every window kept within its monitor is fitted again.
void work_area_changed() {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* window = GTK_WIDGET(l->data);
    if (g_object_get_data(G_OBJECT(window), kFitKey) == nullptr) continue;
    fit_of(window).area_changed = true;
    refit_soon(window);
  }
  g_list_free(all);
}

void on_monitors_changed(GdkScreen*, gpointer) {
  work_area_changed();
}

// The window manager says where panels leave room on the root window:
// _NET_WORKAREA, and GTK's own per-monitor _GTK_WORKAREAS_D<desktop>, which
// GDK prefers. A panel that starts, moves or goes changes them.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer display) {
  const auto* event = static_cast<XEvent*>(xevent);
  if (event->type != PropertyNotify) return GDK_FILTER_CONTINUE;
  // GDK keeps the names of the atoms it has seen: the server is asked once
  // for each of the root's properties, which change all the time (the active
  // window, the list of windows).
  gchar* name =
      gdk_atom_name(gdk_x11_xatom_to_atom_for_display(GDK_DISPLAY(display), event->xproperty.atom));
  if (g_str_equal(name, "_NET_WORKAREA") || g_str_has_prefix(name, "_GTK_WORKAREAS_D")) {
    work_area_changed();
  }
  g_free(name);
  return GDK_FILTER_CONTINUE;
}

// Once for the screen: the work area watched for as long as the program runs.
void watch_work_area(GtkWindow* window) {
  constexpr char kWatchedKey[] = "quillmere-fit-watched";
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  if (g_object_get_data(G_OBJECT(screen), kWatchedKey) != nullptr) return;
  g_object_set_data(G_OBJECT(screen), kWatchedKey, GINT_TO_POINTER(1));
  g_signal_connect(screen, "monitors-changed", G_CALLBACK(on_monitors_changed), nullptr);
  g_signal_connect(screen, "size-changed", G_CALLBACK(on_monitors_changed), nullptr);
  if (!GDK_IS_X11_SCREEN(screen)) return;
  GdkWindow* root = gdk_screen_get_root_window(screen);
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, on_root_event, gdk_screen_get_display(screen));
}

}  // namespace

void keep_within_monitor(GtkWindow* window, WindowSize minimum, TooBig too_big) {
  watch_work_area(window);
  auto* fit = new Fit;
  fit->minimum = minimum;
  fit->too_big = too_big;
  g_object_set_data_full(G_OBJECT(window), kFitKey, fit,
                         [](gpointer p) { delete static_cast<Fit*>(p); });
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect_after(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect_after(window, "size-allocate", G_CALLBACK(on_size_allocate), nullptr);
}

}  // namespace quillmere::platform
