// osascript stand-in: `osascript -e SCRIPT` for the alert, the dialog with
// buttons and the folder chooser, shown as GTK dialogs. It prints what the
// real program prints and fails the same way on Cancel (status 1 and the
// "User canceled" error), so callers cannot tell the difference.
//
// `display notification` goes to the desktop's notification service, as the
// program's own (its desktop entry's id), with the picture named by
// QUILLMERE_NOTIFICATION_IMAGE where the service shows pictures. Unlike the
// Mac's, whose notifications have no buttons, it offers "Open" where the
// service has actions, waits for the user (up to five minutes, or until the
// notification is closed) and prints "Open" when it was chosen.
//
// QUILLMERE_OSASCRIPT_ANSWER, for automated tests only: once the dialog is on
// screen it is answered as a user would. The value is the name of the button
// to click, or for the folder chooser the folder to choose; the empty value
// closes the window (the chooser: Cancel). A name that is not one of the
// buttons is an error, so a mistyped answer fails rather than hangs.
//
// The dialogs are the program's own to the user: they carry its name and the
// icon from the bundle's icon theme (Resources/icons, beside this program's
// folder), or no icon when the stand-in runs outside a bundle.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "applescript_reader.h"
#include "desktop_notification.h"
#include "window/gtk_fit.h"

namespace {

using quillmere::applescript::Dialog;
using quillmere::applescript::DialogKind;
using quillmere::applescript::FolderChoice;
using quillmere::applescript::Notification;

constexpr int kStatusFailed = 1;
// The class of every window, as the desktop entry names it: docks put the
// dialogs under Quillmere.
constexpr char kWindowClass[] = QUILLMERE_APP_IDENTIFIER;
constexpr char kApplicationName[] = "Quillmere";
constexpr char kIconName[] = "quillmere";
constexpr int kDialogIconSize = 64;
constexpr std::chrono::minutes kNotificationWait{5};

// Resources/icons of the bundle this program is in; empty when there is none.
std::string bundle_icon_dir() {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) return {};
  gchar* bin = g_path_get_dirname(exe);
  gchar* icons = g_build_filename(bin, "..", "icons", nullptr);
  std::string dir = g_file_test(icons, G_FILE_TEST_IS_DIR) ? icons : "";
  g_free(icons);
  g_free(bin);
  g_free(exe);
  return dir;
}

// Names every window after the program and gives it the program's icon, when
// the bundle has one: the bundle's folder comes first, so an installed copy's
// icon never stands in for it. True when the icon was found.
bool use_program_icon() {
  const std::string dir = bundle_icon_dir();
  if (dir.empty()) return false;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gtk_icon_theme_prepend_search_path(theme, dir.c_str());
  if (!gtk_icon_theme_has_icon(theme, kIconName)) return false;
  gtk_window_set_default_icon_name(kIconName);
  return true;
}

// The icon beside a dialog's texts, where the Mac shows the program's icon.
void add_program_icon(GtkMessageDialog* dialog) {
  GdkPixbuf* icon = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), kIconName,
                                             kDialogIconSize, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
  if (icon == nullptr) return;
  GtkWidget* image = gtk_image_new_from_pixbuf(icon);
  g_object_unref(icon);
  gtk_widget_set_valign(image, GTK_ALIGN_START);
  GtkWidget* row = gtk_widget_get_parent(gtk_message_dialog_get_message_area(dialog));
  gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(row), image, 0);
  gtk_widget_show(image);
}

// How a dialog ended: a button index, the user cancelling, or an error.
struct Outcome {
  std::optional<std::size_t> button;
  std::string folder;
  bool canceled = false;
  std::string error;
};

Outcome failed(std::string error) {
  Outcome o;
  o.error = std::move(error);
  return o;
}

Outcome canceled() {
  Outcome o;
  o.canceled = true;
  return o;
}

struct AutoAnswer {
  GtkWidget* dialog;
  GtkWidget* target;  // the button to click, or nullptr to close the window
};

gboolean give_answer(gpointer data) {
  auto* a = static_cast<AutoAnswer*>(data);
  if (a->target != nullptr) {
    gtk_button_clicked(GTK_BUTTON(a->target));
  } else {
    gtk_window_close(GTK_WINDOW(a->dialog));
  }
  return G_SOURCE_REMOVE;
}

// Answers once the window is mapped, so the dialog has really been shown.
void answer_when_shown(AutoAnswer* answer) {
  g_signal_connect_swapped(answer->dialog, "map",
                           G_CALLBACK(+[](gpointer data) { g_idle_add(give_answer, data); }),
                           answer);
}

Outcome show_dialog(const Dialog& d, const char* answer, bool with_icon) {
  GtkWidget* w = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, d.kind == DialogKind::alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_OTHER,
      GTK_BUTTONS_NONE, "%s", d.text.c_str());
  if (d.kind == DialogKind::alert && !d.message.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", d.message.c_str());
  }
  // An alert has no title of its own; the window is still the program's.
  gtk_window_set_title(GTK_WINDOW(w), d.title.empty() ? kApplicationName : d.title.c_str());
  if (with_icon) add_program_icon(GTK_MESSAGE_DIALOG(w));
  gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  quillmere::platform::keep_within_monitor(GTK_WINDOW(w));

  AutoAnswer auto_answer{w, nullptr};
  for (std::size_t i = 0; i < d.buttons.size(); ++i) {
    // Button texts are shown as written: no mnemonic underscores.
    GtkWidget* b = gtk_button_new_with_label(d.buttons[i].c_str());
    gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
    gtk_widget_set_can_default(b, TRUE);
    gtk_widget_show(b);
    gtk_dialog_add_action_widget(GTK_DIALOG(w), b, static_cast<int>(i));
    if (answer != nullptr && d.buttons[i] == answer) auto_answer.target = b;
  }
  if (d.default_button) {
    const int i = static_cast<int>(*d.default_button);
    gtk_dialog_set_default_response(GTK_DIALOG(w), i);
    gtk_style_context_add_class(
        gtk_widget_get_style_context(gtk_dialog_get_widget_for_response(GTK_DIALOG(w), i)),
        GTK_STYLE_CLASS_SUGGESTED_ACTION);
  }

  if (answer != nullptr) {
    if (*answer != '\0' && auto_answer.target == nullptr) {
      gtk_widget_destroy(w);
      return failed(std::string("QUILLMERE_OSASCRIPT_ANSWER names no button: ") + answer);
    }
    answer_when_shown(&auto_answer);
  }

  int response = gtk_dialog_run(GTK_DIALOG(w));
  gtk_widget_destroy(w);
  if (response < 0 || static_cast<std::size_t>(response) >= d.buttons.size()) {
    return canceled();
  }
  auto button = static_cast<std::size_t>(response);
  if (d.cancel_button == button) return canceled();
  Outcome o;
  o.button = button;
  return o;
}

Outcome show_folder_chooser(const FolderChoice& f, const char* answer) {
  GtkWidget* w = gtk_file_chooser_dialog_new(
      f.prompt.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
      GTK_RESPONSE_CANCEL, "C_hoose", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
  // The chooser sizes itself from the font, or from its last size, whatever
  // the screen.
  quillmere::platform::keep_within_monitor(GTK_WINDOW(w));
  gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  if (f.default_location) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), f.default_location->c_str());
  }

  AutoAnswer auto_answer{w, nullptr};
  if (answer != nullptr) {
    if (*answer != '\0') {
      // Chooses as a user does who goes to the folder and presses Choose
      // with nothing selected inside it.
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), answer);
      auto_answer.target = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    }
    answer_when_shown(&auto_answer);
  }

  Outcome outcome = canceled();
  if (gtk_dialog_run(GTK_DIALOG(w)) == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
    outcome = path != nullptr ? Outcome{} : failed("the chosen folder is not a local folder");
    if (path != nullptr) outcome.folder = path;
    g_free(path);
  }
  gtk_widget_destroy(w);
  return outcome;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "osascript: %s\n", message.c_str());
  return kStatusFailed;
}

// The program's icon in the bundle, for the notification; empty outside one.
std::string bundle_icon_file() {
  const std::string dir = bundle_icon_dir();
  if (dir.empty()) return {};
  const std::string file = dir + "/hicolor/128x128/apps/" + kIconName + ".png";
  return g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR) ? file : std::string();
}

int notify(const Notification& notification) {
  quillmere::applescript::NotificationLook look;
  look.application_name = kApplicationName;
  look.desktop_entry = QUILLMERE_APP_IDENTIFIER;
  look.icon_path = bundle_icon_file();
  if (const char* image = std::getenv("QUILLMERE_NOTIFICATION_IMAGE")) look.image_path = image;
  auto outcome = quillmere::applescript::show_notification(notification, look, kNotificationWait);
  if (!outcome.error.empty()) return fail(outcome.error);
  if (outcome.opened) std::fputs("Open\n", stdout);
  return std::fflush(stdout) == 0 ? 0 : kStatusFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-e") return fail("usage: osascript -e SCRIPT");
  std::string_view source = argv[2];
  if (!g_utf8_validate(source.data(), static_cast<gssize>(source.size()), nullptr)) {
    return fail("the script is not valid UTF-8");
  }
  auto script = quillmere::applescript::parse_script(source);
  if (!script.ok()) return fail("syntax error: " + script.error());
  // A notification needs the session bus, not the display.
  if (const auto* notification = std::get_if<Notification>(&*script)) return notify(*notification);
  // Before the toolkit starts, which otherwise names the windows' class
  // after this stand-in.
  g_set_prgname(kWindowClass);
  g_set_application_name(kApplicationName);
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // After the toolkit starts, which sets the class from the name, capitalised.
  gdk_set_program_class(kWindowClass);
  const bool with_icon = use_program_icon();

  const char* answer = std::getenv("QUILLMERE_OSASCRIPT_ANSWER");
  const auto* dialog = std::get_if<Dialog>(&*script);
  Outcome outcome = dialog ? show_dialog(*dialog, answer, with_icon)
                           : show_folder_chooser(std::get<FolderChoice>(*script), answer);
  if (!outcome.error.empty()) return fail(outcome.error);
  if (outcome.canceled) {
    std::fputs("execution error: User canceled. (-128)\n", stderr);
    return kStatusFailed;
  }
  std::string out = dialog ? quillmere::applescript::dialog_result(*dialog, *outcome.button)
                           : quillmere::applescript::folder_result(outcome.folder);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kStatusFailed;
}
