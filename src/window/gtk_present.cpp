// Bringing a window to the front and the window's X11 properties. Apart from
// the rest because the X11 headers define names (Status, Bool, …) that the
// other code uses.
// The project's headers first: the X11 ones define macros their names clash with.
#include "window/gtk_module.h"
// clang-format off
#include <gdk/gdkx.h>
// clang-format on

namespace quillmere::platform {

void present_now(GtkWindow* window) {
  // GTK stamps the request with the time of the user's last action in this
  // program, and X (or the window manager) refuses it when focus has moved
  // since. The server's present time asks for the front regardless.
  guint32 now = GDK_CURRENT_TIME;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    now = gdk_x11_get_server_time(gdk_window);
  }
  gtk_window_present_with_time(window, now);
}

void set_application_id(GtkWindow* window, const std::string& application_id) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  gdk_x11_window_set_utf8_property(gdk_window, "_GTK_APPLICATION_ID", application_id.c_str());
}

}  // namespace quillmere::platform
