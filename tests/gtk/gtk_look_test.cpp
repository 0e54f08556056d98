// How the GTK shell looks to a Linux user: the status-bar icon as a symbolic
// icon that panels recolour, and the page panels laid out as native dialogs.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "gtk/gtk_test_support.h"
#include "platform/linux/linux_shell.h"
#include "platform/objc/appkit.h"
#include "support/test_env.h"

namespace quillmere::platform {
namespace {

using gtktest::wait_until;
using Strings = std::vector<std::string>;

const std::string kThemeDir = QUILLMERE_ICON_THEME_DIR;
const std::string kTemplatePng = QUILLMERE_SOURCE_DIR "/icons/menu-bar-template.png";

TEST(GtkTrayIcon, SymbolicIconIsFoundThroughTheThemePathAndTakesTheForeground) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(theme, kThemeDir.c_str());
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, kTrayIconName, 22, GtkIconLookupFlags{});
  ASSERT_NE(info, nullptr) << kTrayIconName << " is not in " << kThemeDir;
  EXPECT_EQ(std::string(gtk_icon_info_get_filename(info)).rfind(kThemeDir, 0), 0u)
      << gtk_icon_info_get_filename(info);
  EXPECT_TRUE(gtk_icon_info_is_symbolic(info));

  // A light panel's dark text, a dark panel's light text, and a colour.
  for (const GdkRGBA& fg :
       {GdkRGBA{0.18, 0.2, 0.21, 1}, GdkRGBA{1, 1, 1, 1}, GdkRGBA{0.8, 0.2, 0.4, 1}}) {
    g_autofree gchar* colour = gdk_rgba_to_string(&fg);
    SCOPED_TRACE(colour);
    gboolean was_symbolic = FALSE;
    GdkPixbuf* shown =
        gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, &was_symbolic, nullptr);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(was_symbolic);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(shown));
    const int w = gdk_pixbuf_get_width(shown), h = gdk_pixbuf_get_height(shown);
    const int stride = gdk_pixbuf_get_rowstride(shown);
    const guchar* px = gdk_pixbuf_get_pixels(shown);
    // The quill is thin, and its barbs are finer than a pixel at this size:
    // every pixel it covers at least half is counted.
    int covered = 0, other_colour = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* p = px + y * stride + x * 4;
        if (p[3] < 128) continue;
        ++covered;
        const double rgb[] = {fg.red, fg.green, fg.blue};
        for (int c = 0; c < 3; ++c) other_colour += std::abs(p[c] - rgb[c] * 255) > 3;
      }
    }
    EXPECT_GT(covered, 40) << "the icon draws next to nothing at 22 pixels";
    EXPECT_EQ(other_colour, 0);
    g_object_unref(shown);
  }
  g_object_unref(info);
  g_object_unref(theme);
}

TEST(GtkTrayIcon, SymbolicIconHasTheTemplateImagesSilhouette) {
  GError* error = nullptr;
  const std::string svg = kThemeDir + "/hicolor/scalable/status/" + kTrayIconName + ".svg";
  GdkPixbuf* drawn = gdk_pixbuf_new_from_file_at_size(svg.c_str(), 44, 44, &error);
  ASSERT_NE(drawn, nullptr) << (error ? error->message : "");
  GdkPixbuf* png = gdk_pixbuf_new_from_file(kTemplatePng.c_str(), nullptr);
  ASSERT_NE(png, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(drawn), 44);
  ASSERT_EQ(gdk_pixbuf_get_width(png), 44);
  // Overlap of the two opacities over their union.
  double both = 0, either = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      int a = gdk_pixbuf_get_pixels(drawn)[y * gdk_pixbuf_get_rowstride(drawn) + x * 4 + 3];
      int b = gdk_pixbuf_get_pixels(png)[y * gdk_pixbuf_get_rowstride(png) + x * 4 + 3];
      both += std::min(a, b);
      either += std::max(a, b);
    }
  }
  ASSERT_GT(either, 0);
  EXPECT_GT(both / either, 0.9);
  g_object_unref(drawn);
  g_object_unref(png);
}

// A string property of the indicator as a panel reads it over D-Bus.
std::optional<std::string> tray_property(const std::string& bus_name, const std::string& id,
                                         const std::string& name) {
  auto reply = gtktest::gdbus_call(
      {"--dest", bus_name, "--object-path", "/org/ayatana/NotificationItem/" + id, "--method",
       "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name});
  if (!reply) return std::nullopt;
  std::optional<std::string> value;
  GVariant* v = g_variant_parse(G_VARIANT_TYPE("(v)"), reply->c_str(), nullptr, nullptr, nullptr);
  if (v == nullptr) return std::nullopt;
  GVariant* boxed = g_variant_get_child_value(v, 0);
  GVariant* inner = g_variant_get_variant(boxed);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) {
    value = g_variant_get_string(inner, nullptr);
  }
  g_variant_unref(inner);
  g_variant_unref(boxed);
  g_variant_unref(v);
  return value;
}

TEST(GtkTrayIcon, TemplateImageGoesToThePanelAsTheSymbolicIconByName) {
  testing::TempDir empty;
  struct Case {
    const char* name;
    bool template_image;
    std::string theme_dir;
    bool symbolic;  // otherwise a PNG file of the pixels
  };
  const std::vector<Case> cases = {
      {"template image, theme present", true, kThemeDir, true},
      {"template image, theme folder without the icon", true, empty.path(), false},
      {"template image, theme folder missing", true, empty / "missing", false},
      {"colour image, theme present", false, kThemeDir, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxShellOptions options;
    options.application_id = "app.quillmere.test.look" + std::to_string(n++);
    options.icon_theme_dir = c.theme_dir;
    LinuxShell shell(options);
    const std::string id = "quillmerelook";
    std::optional<std::string> icon_name, theme_path;
    GdkPixbuf* file_pixels = nullptr;
    std::thread worker;
    RgbaImage image{2, 2, {0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 255}};
    auto result = shell.run(
        [&](Shell& s) -> Status {
          auto item = s.create_item({MenuItemKind::Text, "quit", "Quit", true, "", false});
          auto menu = s.create_menu({*item});
          TrayIconSpec tray;
          tray.id = id;
          tray.image = image;
          tray.template_image = c.template_image;
          tray.tooltip = "Quillmere";
          tray.menu = *menu;
          if (Status st = s.create_tray_icon(tray); !st.ok()) return st;
          worker = std::thread([&] {
            icon_name = tray_property(options.application_id, id, "IconName");
            theme_path = tray_property(options.application_id, id, "IconThemePath");
            if (icon_name && !icon_name->empty() && icon_name->front() == '/') {
              file_pixels = gdk_pixbuf_new_from_file(icon_name->c_str(), nullptr);
            }
            shell.request_exit(0);
          });
          return {};
        },
        [](const RunEvent&) {});
    worker.join();
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(icon_name.has_value());
    if (c.symbolic) {
      EXPECT_EQ(icon_name, kTrayIconName);
      EXPECT_EQ(theme_path, c.theme_dir);
      EXPECT_EQ(file_pixels, nullptr);
    } else {
      ASSERT_NE(file_pixels, nullptr) << *icon_name;
      EXPECT_EQ(gdk_pixbuf_get_width(file_pixels), 2);
      EXPECT_EQ(gdk_pixbuf_get_pixels(file_pixels)[3], 255);
      EXPECT_EQ(gdk_pixbuf_get_pixels(file_pixels)[7], 0);
      EXPECT_NE(theme_path, c.theme_dir);
      g_object_unref(file_pixels);
    }
  }
}

// --- the page panels ---

// What the user sees of a panel and how it is laid out (main thread).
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

constexpr char kSeen[] = "test-seen";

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
  std::sort(placed.begin(), placed.end());
  for (const auto& [x, label] : placed) look.buttons_left_to_right.push_back(label);

  GtkWidget* first = gtk_dialog_get_widget_for_response(dialog, 0);
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(panel));
  look.first_is_default = first != nullptr && gtk_widget_has_default(first);
  look.first_is_suggested =
      first != nullptr &&
      gtk_style_context_has_class(gtk_widget_get_style_context(first), "suggested-action");
  look.first_has_focus = first != nullptr && focus == first;
  look.field_has_focus = GTK_IS_ENTRY(focus);
  look.width = gtk_widget_get_allocated_width(GTK_WIDGET(panel));

  GtkWidget* area = gtk_message_dialog_get_message_area(panel);
  GList* row = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(area)));
  for (GList* l = row; l != nullptr; l = l->next) {
    if (GTK_IS_IMAGE(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        gtk_image_get_storage_type(GTK_IMAGE(l->data)) == GTK_IMAGE_PIXBUF) {
      look.icon_size = gdk_pixbuf_get_width(gtk_image_get_pixbuf(GTK_IMAGE(l->data)));
    }
  }
  g_list_free(row);
  GList* texts = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = texts; l != nullptr; l = l->next) {
    if (GTK_IS_LABEL(l->data) && text == gtk_label_get_text(GTK_LABEL(l->data))) {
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
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(panel))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = key;
    if (n > 0) event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gdk_event_put(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

struct PanelRun {
  std::string text;
  Strings buttons;
  bool field = false;
  objc::NSModalResponse response = 0;
  bool done = false;
};

gboolean run_panel(gpointer data) {
  auto* run = static_cast<PanelRun*>(data);
  objc::NSAlert* alert = objc::NSAlert::new_();
  alert->setMessageText(objc::NSString::stringWithUTF8String("Quillmere").get());
  alert->setInformativeText(objc::NSString::stringWithUTF8String(run->text).get());
  for (const auto& b : run->buttons) {
    alert->addButtonWithTitle(objc::NSString::stringWithUTF8String(b).get());
  }
  objc::NSTextField* field = nullptr;
  if (run->field) {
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
  LinuxShellOptions options;
  options.application_id = "app.quillmere.test.panels";
  options.icon_theme_dir = kThemeDir;
  // The panels are GTK's, which comes with the windows module.
  options.web_view_module = QUILLMERE_WEB_VIEW_MODULE;
  LinuxShell shell(options);
  std::vector<std::optional<PanelLook>> looks(cases.size());
  std::vector<PanelRun> runs(cases.size());
  std::thread worker;
  auto result = shell.run(
      [&](Shell&) -> Status {
        worker = std::thread([&] {
          for (size_t i = 0; i < cases.size(); ++i) {
            runs[i].text = cases[i].text;
            runs[i].buttons = cases[i].buttons;
            runs[i].field = cases[i].field;
            // From a source of its own: the panel's loop must go on serving
            // the queue this worker talks to the main thread through.
            shell.run_on_main([&] { g_idle_add(run_panel, &runs[i]); });
            GtkMessageDialog* panel = nullptr;
            if (!wait_until(shell, [&] { return (panel = unseen_panel()) != nullptr; })) break;
            shell.run_on_main([&] {
              g_object_set_data(G_OBJECT(panel), kSeen, panel);
              looks[i] = look_at(panel, cases[i].text);
              press(panel, cases[i].key);
            });
            if (!wait_until(shell, [&] { return runs[i].done; })) break;
          }
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(looks[i].has_value());
    const PanelLook& look = *looks[i];
    const Strings right_to_left(c.buttons.rbegin(), c.buttons.rend());
    EXPECT_EQ(look.buttons_left_to_right, right_to_left);
    EXPECT_TRUE(look.first_is_default);
    EXPECT_TRUE(look.first_is_suggested);
    EXPECT_EQ(look.first_has_focus, !c.field);
    EXPECT_EQ(look.field_has_focus, c.field);
    EXPECT_EQ(look.icon_size, 64);
    EXPECT_GE(look.width, 400);
    EXPECT_LE(look.width, 560);
    EXPECT_EQ(look.text_lines > 1, c.text == long_text) << look.text_lines;
    EXPECT_TRUE(runs[i].done);
    EXPECT_EQ(runs[i].response, c.response);
  }
}

}  // namespace
}  // namespace quillmere::platform
