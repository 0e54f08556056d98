// The page panels as GTK shows them: a modal dialog laid out like the Mac's
// alert panel, with the program's icon, the buttons from the right and an
// optional text field.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "window/gtk_fit.h"
#include "window/gtk_module.h"

namespace quillmere::platform {
namespace {

// The size of the icon in the Mac's alert panel.
constexpr int kPanelIconSize = 64;
// Narrow enough to read as a panel, wide enough for a 320-point text field.
constexpr int kPanelMinWidth = 400;
constexpr int kPanelTextChars = 48;

// The program's icon from the icon theme folder, else the window icon; a new
// reference, or null when there is neither.
GdkPixbuf* panel_icon(const PanelLook& look) {
  if (!look.icon_theme_dir.empty()) {
    // A theme of its own, so the program's default theme is left as it is;
    // the bundle's folder first, so an installed copy's icon never stands in.
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_prepend_search_path(theme, look.icon_theme_dir.c_str());
    GdkPixbuf* icon = gtk_icon_theme_load_icon(theme, kAppIconName, kPanelIconSize,
                                               GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
    g_object_unref(theme);
    if (icon != nullptr) return icon;
  }
  return look.window_icon ? pixbuf_from_rgba(*look.window_icon) : nullptr;
}

// The panel's texts wrap at a reading width instead of widening the panel.
void wrap_texts(GtkWidget* message_area) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(message_area));
  for (GList* l = children; l != nullptr; l = l->next) {
    if (!GTK_IS_LABEL(l->data)) continue;
    gtk_label_set_line_wrap(GTK_LABEL(l->data), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(l->data), kPanelTextChars);
  }
  g_list_free(children);
}

}  // namespace

PanelAnswer run_gtk_panel(GtkWindow* parent, const PanelRequest& request, const PanelLook& look,
                          std::vector<GtkDialog*>& open) {
  GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, nullptr);
  auto* dialog = GTK_DIALOG(widget);
  // Plain text, never markup. A secondary text, even an empty one, is what
  // makes GTK set the headline in bold.
  g_object_set(widget, "text", request.message.c_str(), "secondary-text",
               request.informative.c_str(), nullptr);

  GtkWidget* message_area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget));
  wrap_texts(message_area);
  gtk_widget_set_size_request(widget, kPanelMinWidth, -1);
  // The program's icon beside the texts, as the Mac's alert panel has it.
  if (GdkPixbuf* icon = panel_icon(look)) {
    GtkWidget* image = gtk_image_new_from_pixbuf(icon);
    g_object_unref(icon);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    GtkWidget* row = gtk_widget_get_parent(message_area);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), image, 0);
    gtk_widget_show(image);
  }

  // Laid out from the right, the first button rightmost, as on the Mac and in
  // GNOME's own dialogs. Each button's response is its place in the list.
  // Labels as given: an underscore in a title is not a mnemonic.
  const auto& titles = request.buttons;
  GtkWidget* first = nullptr;
  for (size_t i = titles.size(); i-- > 0;) {
    GtkWidget* button = gtk_button_new_with_label(titles[i].c_str());
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_show(button);
    gtk_dialog_add_action_widget(dialog, button, static_cast<int>(i));
    if (i == 0) first = button;
  }
  // Return ends the panel with its first button, as on the Mac; it is drawn
  // as the affirmative one and has the keyboard unless a text field takes it.
  if (first != nullptr) {
    gtk_style_context_add_class(gtk_widget_get_style_context(first),
                                GTK_STYLE_CLASS_SUGGESTED_ACTION);
    gtk_dialog_set_default_response(dialog, 0);
    gtk_widget_grab_default(first);
    gtk_widget_grab_focus(first);
  }
  // Escape, like closing the window, is the Cancel button where there is one.
  std::optional<int> cancel;
  for (size_t i = 0; i < titles.size() && !cancel; ++i) {
    if (titles[i] == "Cancel") cancel = static_cast<int>(i);
  }

  GtkWidget* entry = nullptr;
  if (request.field) {
    entry = gtk_entry_new();
    gtk_widget_set_size_request(entry, request.field->width, request.field->height);
    gtk_entry_set_text(GTK_ENTRY(entry), request.field->text.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(message_area), entry, FALSE, FALSE, 0);
    gtk_widget_show(entry);
    if (request.field->focused) gtk_widget_grab_focus(entry);
  }

  // Held while the panel runs, so that whoever destroys it meanwhile leaves
  // objects that can still be read.
  g_object_ref(widget);
  if (entry != nullptr) g_object_ref(entry);
  open.push_back(dialog);
  keep_within_monitor(GTK_WINDOW(widget));
  // The panel takes the keyboard, as the program has just come to the front.
  gtk_widget_show(widget);
  present_now(GTK_WINDOW(widget));
  int response = gtk_dialog_run(dialog);
  if (response == GTK_RESPONSE_DELETE_EVENT && cancel) response = *cancel;
  open.erase(std::remove(open.begin(), open.end(), dialog), open.end());
  PanelAnswer answer;
  if (entry != nullptr) {
    answer.field_text = gtk_entry_get_text(GTK_ENTRY(entry));
    g_object_unref(entry);
  }
  gtk_widget_destroy(widget);
  g_object_unref(widget);
  if (response >= 0 && response < static_cast<int>(titles.size())) answer.button = response;
  return answer;
}

}  // namespace quillmere::platform
