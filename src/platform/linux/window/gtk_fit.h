// Keeping a GTK toplevel within the work area of its monitor, title bar and
// frame included. Shared by the window program and the stand-in dialogs.
#pragma once

#include <gtk/gtk.h>

#include "platform/linux/window/window_fit.h"

namespace quillmere::platform {

// Call before the window is first shown. GTK's sizes are its content's:
// a client-side title bar (and its shadow) and the window manager's frame
// come on top. So the size GTK is about to give the window, whoever set it
// (a default size, or a dialog's own), is fitted to the work area once the
// title bar is known, before the window is first on screen; and again
// whenever the window is shown or changes size, once any frame is known too,
// moving it back within the area (where the display lets a program place its
// windows) when that took a resize. Never below `minimum`; a maximised,
// tiled or full-screen window is left to the window manager. Main thread.
void keep_within_monitor(GtkWindow* window, WindowSize minimum = {});

}  // namespace quillmere::platform
