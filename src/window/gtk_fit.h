// Keeping a GTK toplevel within the work area of its monitor, title bar and
// frame included. Shared by the window program and the stand-in dialogs.
#pragma once

#include <gtk/gtk.h>

#include "window/window_fit.h"

namespace quillmere::platform {

// What becomes of a window too big for the work area: made smaller (a
// dialog), or maximised (a window the size of the area, and undecorated by
// the window manager, is taken for a full-screen one and stacked over the
// panels; a maximised one is kept clear of them, by the window manager).
enum class TooBig { Shrink, Maximize };

// Call before the window is first shown. GTK's sizes are its content's:
// a client-side title bar (and its shadow) and the window manager's frame
// come on top. So the size GTK is about to give the window, whoever set it
// (a default size, or a dialog's own), is fitted to the work area once the
// title bar is known, before the window is first on screen; and again
// whenever the window is shown or changes size, once any frame is known too,
// moving it back within the area (where the display lets a program place its
// windows) when that took a resize; and whenever the work area changes (a
// panel that starts after the window), moved back within it. A window too
// big for the area when it is first shown or when the area changes is dealt
// with as `too_big` says, where the window manager maximises windows (on
// Wayland, where GTK knows no work area but the output, the compositor does);
// otherwise, and at any other time (a window the user has restored from
// maximised), it is made smaller. Never below `minimum`; a maximised, tiled
// or full-screen window is left to the window manager. Main thread.
void keep_within_monitor(GtkWindow* window, WindowSize minimum = {},
                         TooBig too_big = TooBig::Shrink);

}  // namespace quillmere::platform
