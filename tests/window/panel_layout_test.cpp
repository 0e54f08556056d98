// The page panels as the window program shows them, laid out as native
// dialogs: an objc alert, shown by the window library in this process.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "gtk/gtk_test_support.h"
#include "platform/objc/appkit.h"
#include "window/window_scenario.h"

namespace quillmere::platform::windowtest {
namespace {

using gtktest::wait_until;

const std::string kThemeDir = QUILLMERE_ICON_THEME_DIR;

// Plain values taken while the panel is on screen, since its widgets are gone by the time they are
// checked. An icon_size or text_lines of 0 means no matching image or label was found.
struct PanelLook {
  Strings buttons_left_to_right;
  bool first_is_default = false;
  bool first_is_suggested = false;
  bool first_has_focus = false;
  bool field_has_focus = false;
  int icon_size = 0;
  int width = 0;
  int text_lines = 0;
};

// Set on a panel once it has been looked at, so that the wait for the next case can't pick it up
// again.
constexpr char kSeen[] = "test-seen";

// Being mapped is not enough: a widget that has not been laid out yet reports a width of 1, and
// the button positions and line counts read from it would mean nothing.
GtkMessageDialog* unseen_panel() {
  GList* all = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)) &&
        gtk_widget_get_allocated_width(GTK_WIDGET(l->data)) > 1 &&
        g_object_get_data(G_OBJECT(l->data), kSeen) == nullptr) {
      found = GTK_MESSAGE_DIALOG(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// Needs a panel that is already laid out, as unseen_panel returns it. The text picks out the label
// whose lines are counted, so the headline's label is passed over.
PanelLook look_at(GtkMessageDialog* panel, const std::string& text) {
  PanelLook look;
  auto* dialog = GTK_DIALOG(panel);
  std::vector<std::pair<int, std::string>> placed;
  for (int i = 0;; ++i) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, i);
    if (button == nullptr) break;
    GtkAllocation a;
    gtk_widget_get_allocation(button, &a);
    placed.emplace_back(a.x, gtk_button_get_label(GTK_BUTTON(button)));
  }
  // Pairs sort by x first, which turns the order of the responses into the order on screen. With
  // OK at the right, OK and Cancel come out as Cancel, OK.
  std::sort(placed.begin(), placed.end());
  for (const auto& [x, label] : placed) look.buttons_left_to_right.push_back(label);

  GtkWidget* first = gtk_dialog_get_widget_for_response(dialog, 0);
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(panel));
  // Being the default decides what Return does, while the style class decides how the button is
  // drawn; one can be there without the other, so both are read.
  look.first_is_default = first != nullptr && gtk_widget_has_default(first);
  look.first_is_suggested =
      first != nullptr &&
      gtk_style_context_has_class(gtk_widget_get_style_context(first), "suggested-action");
  look.first_has_focus = first != nullptr && focus == first;
  look.field_has_focus = GTK_IS_ENTRY(focus);
  look.width = gtk_widget_get_allocated_width(GTK_WIDGET(panel));

  // The icon is not in the message area but beside it, so it is looked for among the children of
  // the area's parent.
  GtkWidget* area = gtk_message_dialog_get_message_area(panel);
  GList* row = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(area)));
  for (GList* l = row; l != nullptr; l = l->next) {
    // Only an image that holds a pixbuf has one to measure; one set by icon name, for example,
    // would leave the size at 0.
    if (GTK_IS_IMAGE(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        gtk_image_get_storage_type(GTK_IMAGE(l->data)) == GTK_IMAGE_PIXBUF) {
      look.icon_size = gdk_pixbuf_get_width(gtk_image_get_pixbuf(GTK_IMAGE(l->data)));
    }
  }
  g_list_free(row);
  GList* texts = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = texts; l != nullptr; l = l->next) {
    if (GTK_IS_LABEL(l->data) && text == gtk_label_get_text(GTK_LABEL(l->data))) {
      // Counted on the label's own layout, so it includes the lines made by wrapping at the width
      // the panel was given.
      look.text_lines = pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(l->data)));
    }
  }
  g_list_free(texts);
  return look;
}

// A key as the user presses it: an event in the display's queue, taken from
// there by the panel's own loop and handed to its focused widget.
void press(GtkMessageDialog* panel, guint key) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(panel));
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // The keymap gives the hardware code that belongs to the key. If it has no entry, n stays 0 and
  // the event keeps a code of 0.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops the event's reference to its window, so the event must hold one of its
    // own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(panel))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = key;
    if (n > 0) event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    // The queue gets a copy, so the event made here is still freed here. Nothing is handled yet
    // when this returns.
    gdk_event_put(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// The worker fills in the text, buttons and field before the panel is queued; run_panel then
// writes the response and, last, done, which the worker waits for.
struct PanelRun {
  std::string text;
  Strings buttons;
  bool field = false;
  objc::NSModalResponse response = 0;
  bool done = false;
};

// Runs as an idle callback and stays inside runModal until the panel is answered. Returning
// G_SOURCE_REMOVE keeps the same panel from being shown again.
gboolean run_panel(gpointer data) {
  auto* run = static_cast<PanelRun*>(data);
  objc::NSAlert* alert = objc::NSAlert::new_();
  alert->setMessageText(objc::NSString::stringWithUTF8String("Quillmere").get());
  alert->setInformativeText(objc::NSString::stringWithUTF8String(run->text).get());
  // The order of adding decides the answers: the first button ends the panel with
  // NSAlertFirstButtonReturn, the second with NSAlertSecondButtonReturn.
  for (const auto& b : run->buttons) {
    alert->addButtonWithTitle(objc::NSString::stringWithUTF8String(b).get());
  }
  objc::NSTextField* field = nullptr;
  if (run->field) {
    // The reference from alloc is this function's own and is released after the alert has gone.
    field = objc::NSTextField::alloc()->initWithFrame(objc::NSMakeRect(0, 0, 320, 24));
    alert->setAccessoryView(field);
    alert->window()->setInitialFirstResponder(field);
  }
  run->response = alert->runModal();
  alert->release();
  if (field != nullptr) field->release();
  run->done = true;
  return G_SOURCE_REMOVE;
}

TEST(GtkPagePanels, LaidOutFromTheRightWithTheProgramsIconAndTheFirstButtonAsDefault) {
  const std::string long_text =
      "The page says: this message is long enough that a panel of a sensible width has to wrap "
      "it over more than one line rather than grow across the screen.";
  struct Case {
    const char* name;
    std::string text;
    Strings buttons;
    bool field;
    guint key;
    objc::NSModalResponse response;
  };
  // Escape depends on the buttons: with a Cancel it gives that button's response, here the second,
  // but with OK alone it gives NSModalResponseAbort and not OK's response.
  const std::vector<Case> cases = {
      {"confirm, Return",
       "Delete a.png?",
       {"OK", "Cancel"},
       false,
       GDK_KEY_Return,
       objc::NSAlertFirstButtonReturn},
      {"confirm, Escape is Cancel",
       "Delete a.png?",
       {"OK", "Cancel"},
       false,
       GDK_KEY_Escape,
       objc::NSAlertSecondButtonReturn},
      {"alert with long text, Return",
       long_text,
       {"OK"},
       false,
       GDK_KEY_Return,
       objc::NSAlertFirstButtonReturn},
      {"alert, Escape without a Cancel button",
       "Saved",
       {"OK"},
       false,
       GDK_KEY_Escape,
       objc::NSModalResponseAbort},
      {"prompt, Return in the field",
       "Your name?",
       {"OK", "Cancel"},
       true,
       GDK_KEY_Return,
       objc::NSAlertFirstButtonReturn},
      {"prompt, Escape is Cancel",
       "Your name?",
       {"OK", "Cancel"},
       true,
       GDK_KEY_Escape,
       objc::NSAlertSecondButtonReturn},
  };
  LinuxShell shell(loop_options("app.quillmere.test.panels"));
  // The shell is only the test's loop; the panels are the window library's.
  WindowOptions options;
  options.application_id = "app.quillmere.test.panels";
  options.icon_theme_dir = kThemeDir;
  TestWindow program(shell, options);
  std::vector<std::optional<PanelLook>> looks(cases.size());
  // Sized once before the loop, because run_panel is handed a pointer to an element and the vector
  // must not move it.
  std::vector<PanelRun> runs(cases.size());
  auto result = program.run(nullptr, [&] {
    for (size_t i = 0; i < cases.size(); ++i) {
      runs[i].text = cases[i].text;
      runs[i].buttons = cases[i].buttons;
      runs[i].field = cases[i].field;
      // From a source of its own: the panel's loop must go on serving
      // the queue this worker talks to the main thread through.
      shell.run_on_main([&] { g_idle_add(run_panel, &runs[i]); });
      GtkMessageDialog* panel = nullptr;
      // A break leaves the remaining looks empty, so the checks below fail at the case where it
      // stopped.
      if (!wait_until(shell, [&] { return (panel = unseen_panel()) != nullptr; })) break;
      shell.run_on_main([&] {
        // The look is taken before the key can act: press only queues its events, and the panel's
        // loop handles them after this step has returned.
        g_object_set_data(G_OBJECT(panel), kSeen, panel);
        looks[i] = look_at(panel, cases[i].text);
        press(panel, cases[i].key);
      });
      // The next panel waits for this one to finish, so that two modal loops are never nested.
      if (!wait_until(shell, [&] { return runs[i].done; })) break;
    }
  });
  ASSERT_TRUE(result.ok()) << result.error();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(looks[i].has_value());
    const PanelLook& look = *looks[i];
    // The first button belongs at the far right, so the expected row is the case's list reversed:
    // OK, Cancel becomes Cancel, OK.
    const Strings right_to_left(c.buttons.rbegin(), c.buttons.rend());
    EXPECT_EQ(look.buttons_left_to_right, right_to_left);
    EXPECT_TRUE(look.first_is_default);
    EXPECT_TRUE(look.first_is_suggested);
    // The focus starts in the field when there is one, otherwise on the first button, which stays
    // the default either way.
    EXPECT_EQ(look.first_has_focus, !c.field);
    EXPECT_EQ(look.field_has_focus, c.field);
    EXPECT_EQ(look.icon_size, 64);
    EXPECT_GE(look.width, 400);
    EXPECT_LE(look.width, 560);
    // Checked both ways: the long text must wrap, and each short one must stay on a single line.
    EXPECT_EQ(look.text_lines > 1, c.text == long_text) << look.text_lines;
    EXPECT_TRUE(runs[i].done);
    EXPECT_EQ(runs[i].response, c.response);
  }
}

}  // namespace
}  // namespace quillmere::platform::windowtest
