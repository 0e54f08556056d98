// Bringing a window to the front. Apart from the rest because the X11 headers
// it needs define names (Status, Bool, …) that the shell's own code uses.
#pragma once

#include <gtk/gtk.h>

namespace quillmere::platform {

// Brings the window to the front and gives it the keyboard, in front of
// whatever the user has turned to since last touching this program.
void present_now(GtkWindow* window);

}  // namespace quillmere::platform
