// How the Linux shell looks to a Linux user: the status-bar icon as a symbolic
// icon that panels recolour, found in the bundle's own icon theme as trays
// that look only there find it, and readable on dark and light panels where
// it is drawn as it is.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "gtk/gtk_test_support.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/tray.h"
#include "platform/objc/appkit.h"
#include "support/test_env.h"

namespace quillmere::platform {
namespace {

using gtktest::wait_until;
using Strings = std::vector<std::string>;

const std::string kThemeDir = QUILLMERE_ICON_THEME_DIR;
const std::string kTemplatePng = QUILLMERE_SOURCE_DIR "/icons/menu-bar-template.png";

// Pixels of a drawn icon as RGBA rows without padding.
RgbaImage rgba_of(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  RgbaImage image{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}};
  for (int y = 0; y < h; ++y) {
    const guchar* row = gdk_pixbuf_get_pixels(pixbuf) + static_cast<size_t>(y) * stride;
    image.pixels.insert(image.pixels.end(), row, row + static_cast<size_t>(w) * 4);
  }
  return image;
}

RgbaImage template_image() {
  GdkPixbuf* png = gdk_pixbuf_new_from_file(kTemplatePng.c_str(), nullptr);
  if (png == nullptr) return {};
  RgbaImage image = rgba_of(png);
  g_object_unref(png);
  return image;
}

// As a tray that takes only the item's IconThemePath finds the icon: in that
// folder alone, through its hicolor theme's index.
TEST(GtkTrayIcon, SymbolicIconIsFoundThroughTheThemePathAndTakesTheForeground) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkIconTheme* theme = gtk_icon_theme_new();
  const gchar* only[] = {kThemeDir.c_str()};
  gtk_icon_theme_set_search_path(theme, only, 1);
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

// Drawn as it is, as trays that never recolour draw it: a light quill in a
// dark outline, the template image's silhouette, that reads on a dark panel
// and on a light one.
TEST(GtkTrayIcon, SymbolicIconDrawnAsItIsReadsOnDarkAndLightPanels) {
  GError* error = nullptr;
  const std::string svg = kThemeDir + "/hicolor/scalable/status/" + kTrayIconName + ".svg";
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(svg.c_str(), 44, 44, &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  const RgbaImage drawn = rgba_of(pixbuf);
  g_object_unref(pixbuf);
  const RgbaImage silhouette = template_image();
  ASSERT_EQ(drawn.width, 44u);
  ASSERT_EQ(silhouette.width, 44u);
  for (uint8_t panel : {gtktest::kDarkPanel, gtktest::kLightPanel}) {
    SCOPED_TRACE("panel grey " + std::to_string(panel));
    const gtktest::IconReading reading =
        gtktest::read_on_panel(drawn, silhouette, panel, gtktest::kTextContrast);
    EXPECT_GE(reading.covered, 0.9);
    EXPECT_EQ(reading.stray, 0);
  }
  // The light part is the quill: its opacity, told from the outline's dark
  // by its grey, overlaps the template's over their union.
  double both = 0, either = 0;
  for (size_t i = 0; i < drawn.pixels.size(); i += 4) {
    const double grey = drawn.pixels[i], opacity = drawn.pixels[i + 3];
    const double light = std::clamp(opacity * (grey - 0x1c) / (0xf4 - 0x1c), 0.0, 255.0);
    both += std::min<double>(light, silhouette.pixels[i + 3]);
    either += std::max<double>(light, silhouette.pixels[i + 3]);
  }
  ASSERT_GT(either, 0);
  EXPECT_GT(both / either, 0.85);
}

// Every folder of the bundle's theme that holds an icon is in its index, and
// so is every folder of the system's hicolor theme: a tray that reads this
// index in place of the system's still finds every other program's icons.
TEST(GtkTrayIcon, TheBundlesThemeIndexNamesItsFoldersAndTheSystems) {
  auto folders_of = [](const std::string& index) {
    std::set<std::string> named;
    GKeyFile* file = g_key_file_new();
    g_key_file_set_list_separator(file, ',');
    if (g_key_file_load_from_file(file, index.c_str(), G_KEY_FILE_NONE, nullptr)) {
      gsize n = 0;
      gchar** dirs = g_key_file_get_string_list(file, "Icon Theme", "Directories", &n, nullptr);
      for (gsize i = 0; i < n; ++i) {
        // A folder without its section is one no lookup uses.
        if (g_key_file_has_key(file, dirs[i], "Size", nullptr)) named.insert(dirs[i]);
      }
      g_strfreev(dirs);
    }
    g_key_file_free(file);
    return named;
  };
  const std::string root = kThemeDir + "/hicolor";
  const std::set<std::string> named = folders_of(root + "/index.theme");
  ASSERT_FALSE(named.empty()) << "no index.theme with folders in " << root;
  int icons = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "index.theme") continue;
    ++icons;
    const std::string folder =
        std::filesystem::relative(entry.path().parent_path(), root).generic_string();
    EXPECT_EQ(named.count(folder), 1u) << folder << " is not in the index";
  }
  EXPECT_GE(icons, 4);
  const std::set<std::string> system = folders_of("/usr/share/icons/hicolor/index.theme");
  if (system.empty()) GTEST_SKIP() << "no system hicolor theme to compare with";
  for (const std::string& folder : system) {
    EXPECT_EQ(named.count(folder), 1u) << folder << " of the system's index is not in the bundle's";
  }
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
      const guchar* px = gdk_pixbuf_get_pixels(file_pixels);
      EXPECT_EQ(px[3], 255);
      if (c.template_image) {
        // Drawn as it is by the tray: light, with a dark outline around it
        // where the template image is clear.
        EXPECT_GE(px[0], 0xf0);
        EXPECT_LE(px[4], 0x20);
        EXPECT_EQ(px[7], 255);
      } else {
        EXPECT_EQ(px[0], 0);
        EXPECT_EQ(px[7], 0);
      }
      EXPECT_NE(theme_path, c.theme_dir);
      g_object_unref(file_pixels);
    }
  }
}

// --- the page panels ---

}  // namespace
}  // namespace quillmere::platform
