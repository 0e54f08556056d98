// Inside the window program: what its GTK files share. Everything
// here runs on the main thread, after GTK has been initialised.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/window.h"

namespace quillmere::platform {

// --- panels (gtk_panels.cpp) ---

struct PanelLook {
  std::string icon_theme_dir;
  std::optional<RgbaImage> window_icon;
};

// A modal dialog for the request, transient for `parent` (may be null); runs
// until a button, Return, Escape or close_panels() ends it. `open` holds the
// running panels, innermost last.
PanelAnswer run_gtk_panel(GtkWindow* parent, const PanelRequest& request, const PanelLook& look,
                          std::vector<GtkDialog*>& open);

// --- the program's menu in the title bar (gtk_window_menu.cpp) ---

// Gives the window a header bar with its title and a menu button holding
// the rows; each row shows its key from `keys`, and a chosen row goes to the
// client. F10 opens the menu.
void add_window_menu(GtkWindow* window, const std::string& title, const std::vector<MenuRow>& rows,
                     const std::vector<WindowKey>& keys, const std::shared_ptr<ViewClient>& client);
// The row of that id takes the new text, state and mark; a window without
// the menu, or a row it does not have, is left as it is.
void update_window_menu_row(GtkWindow* window, const MenuRow& row);

// --- bringing windows forward, X11 properties (gtk_present.cpp) ---

// Brings the window to the front and gives it the keyboard, in front of
// whatever the user has turned to since last touching this program.
void present_now(GtkWindow* window);
// Marks a realised window as the application's, as desktops match windows
// to their program's entry by it.
void set_application_id(GtkWindow* window, const std::string& application_id);

// A window key's modifiers as GDK's.
GdkModifierType gdk_modifiers(unsigned modifiers);

// Pixels as GdkPixbuf; null when the image's size and data disagree.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

}  // namespace quillmere::platform
