#include "platform/gtk/gtk_present.h"

#include <gdk/gdkx.h>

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

}  // namespace quillmere::platform
