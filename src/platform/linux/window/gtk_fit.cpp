// Fitting a toplevel to its monitor's work area, as a Mac keeps a window
// within the screen's visible frame. GTK sizes a window's content; what the
// user sees as the window is more: a client-side title bar (with a shadow
// around it that is not counted as the window) or the window manager's frame.
// So the whole window is measured, and the content sized to leave it room.
#include "platform/linux/window/gtk_fit.h"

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
  // Looked at again only when the window's size has changed since, so that a
  // size GTK or the window manager will not give (GTK keeps a window as big
  // as its content needs) is asked for once, not over and over, while a
  // dialog that sizes itself again (as the file chooser does once it is on
  // screen) is fitted again each time.
  WindowSize seen;
  bool placed = false;
  guint idle = 0;
};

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

bool left_to_window_manager(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  constexpr unsigned kItsOwn = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                               GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_ICONIFIED;
  return surface != nullptr && (gdk_window_get_state(surface) & kItsOwn) != 0;
}

void fit_now(GtkWindow* window, Fit& fit) {
  const bool shown = gtk_widget_get_mapped(GTK_WIDGET(window));
  if (shown && left_to_window_manager(window)) return;
  const Measure m = measure(window);
  const WindowRect area = work_area(monitor_of(window));
  const WindowSize frame{std::max(0, m.outer.width - m.inner.width),
                         std::max(0, m.outer.height - m.inner.height)};
  const WindowSize size = fit_window_size(m.inner, fit.minimum, {area.width, area.height}, frame);
  const bool resize = !(size == m.inner);
  if (resize) gtk_window_resize(window, size.width, size.height);
  // A window on screen is placed once, and again after each resize here.
  // Wayland leaves placing to the compositor.
  if (!shown) return;
  const bool first = !fit.placed;
  fit.placed = true;
  if (!(first || resize) || !GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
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
  if (gtk_widget_get_mapped(GTK_WIDGET(window))) fit_now(window, fit);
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
  fit_now(GTK_WINDOW(window), fit_of(window));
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

}  // namespace

void keep_within_monitor(GtkWindow* window, WindowSize minimum) {
  auto* fit = new Fit;
  fit->minimum = minimum;
  g_object_set_data_full(G_OBJECT(window), kFitKey, fit,
                         [](gpointer p) { delete static_cast<Fit*>(p); });
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect_after(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect_after(window, "size-allocate", G_CALLBACK(on_size_allocate), nullptr);
}

}  // namespace quillmere::platform
