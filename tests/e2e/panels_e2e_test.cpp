// The program as desktop panels and docks meet it, end to end: a tray that
// calls the icon's Activate, a tray that finds the icon only in the item's
// IconThemePath or draws its pixels as they are, and docks that match the
// window to the desktop entry by its X11 class or Wayland app id.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <filesystem>

#include "e2e/bundle_fixture.h"
#include "platform/png.h"
#include "window/screens.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using e2e::kBusName;
using e2e::kWindowLimit;
using e2e::lines;
using e2e::Program;
using e2e::program_windows;
using Strings = std::vector<std::string>;

const std::string kItemPath = "/org/ayatana/NotificationItem/quillmere";

// The desktop entry the package installs: its name without ".desktop", and
// the class it says its windows carry.
struct DesktopEntry {
  std::string id;
  std::string startup_wm_class;
};

DesktopEntry built_entry() {
  DesktopEntry entry;
  entry.id = fs::path(QUILLMERE_DESKTOP_ENTRY).stem();
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_file(file, QUILLMERE_DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr)) {
    gchar* value = g_key_file_get_string(file, "Desktop Entry", "StartupWMClass", nullptr);
    entry.startup_wm_class = value != nullptr ? value : "";
    g_free(value);
  }
  g_key_file_free(file);
  return entry;
}

platform::RgbaImage template_image() {
  const std::string png = testing::read_text(QUILLMERE_TEMPLATE_ICON);
  auto decoded =
      platform::decode_png(reinterpret_cast<const unsigned char*>(png.data()), png.size());
  return decoded.ok() ? *decoded : platform::RgbaImage{};
}

// The item's pixmap of that size as RGBA, from the protocol's ARGB.
std::optional<platform::RgbaImage> pixmap_of(GVariant* properties, int size) {
  GVariant* list = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  if (list == nullptr) return std::nullopt;
  std::optional<platform::RgbaImage> found;
  for (gsize i = 0; i < g_variant_n_children(list) && !found; ++i) {
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(list, i, "(ii@ay)", &width, &height, &bytes);
    gsize n = 0;
    const auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    if (width == size && height == size && n == static_cast<gsize>(size) * size * 4) {
      platform::RgbaImage image{static_cast<uint32_t>(size), static_cast<uint32_t>(size), {}};
      for (gsize p = 0; p < n; p += 4) {
        image.pixels.insert(image.pixels.end(), {argb[p + 1], argb[p + 2], argb[p + 3], argb[p]});
      }
      found = std::move(image);
    }
    g_variant_unref(bytes);
  }
  g_variant_unref(list);
  return found;
}

// A tray that looks icons up only in the item's IconThemePath finds the
// panel icon there; one that draws the pixmap as it is shows a quill that
// reads on a dark panel and on a light one.
TEST_F(Program, TheIconIsFoundInItsThemePathAndItsPixelsReadOnDarkAndLightPanels) {
  pid = start();
  ASSERT_TRUE(eventually([&] { return !tray.registered().empty(); })) << "the icon never came";
  GVariant* properties = tray.item_properties(kBusName, kItemPath);
  ASSERT_NE(properties, nullptr);
  const char* name = nullptr;
  const char* theme_path = nullptr;
  ASSERT_TRUE(g_variant_lookup(properties, "IconName", "&s", &name));
  ASSERT_TRUE(g_variant_lookup(properties, "IconThemePath", "&s", &theme_path));
  const std::string icon_name = name, theme_dir = theme_path;
  const auto pixmap = pixmap_of(properties, 44);
  g_variant_unref(properties);

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkIconTheme* theme = gtk_icon_theme_new();
  const gchar* only[] = {theme_dir.c_str()};
  gtk_icon_theme_set_search_path(theme, only, 1);
  GtkIconInfo* info =
      gtk_icon_theme_lookup_icon(theme, icon_name.c_str(), 22, GtkIconLookupFlags{});
  ASSERT_NE(info, nullptr) << icon_name << " is not found in " << theme_dir << " alone";
  EXPECT_EQ(std::string(gtk_icon_info_get_filename(info)).rfind(theme_dir + "/", 0), 0u);
  g_object_unref(info);
  g_object_unref(theme);

  ASSERT_TRUE(pixmap.has_value()) << "no 44-pixel pixmap";
  const platform::RgbaImage silhouette = template_image();
  ASSERT_EQ(silhouette.width, 44u);
  for (uint8_t panel : {gtktest::kDarkPanel, gtktest::kLightPanel}) {
    SCOPED_TRACE("panel grey " + std::to_string(panel));
    const gtktest::IconReading reading =
        gtktest::read_on_panel(*pixmap, silhouette, panel, gtktest::kTextContrast);
    EXPECT_GE(reading.covered, 0.9);
    EXPECT_EQ(reading.stray, 0);
  }
}

class PanelWindow : public e2e::WindowedProgram {
 protected:
  std::string wait_for_window() {
    std::string window;
    eventually(
        [&] {
          Strings all = program_windows();
          window = all.size() == 1 ? all[0] : "";
          return !window.empty();
        },
        kWindowLimit);
    return window;
  }
};

// Trays that ignore ItemIsMenu call Activate on a left click: it brings the
// window as a second start does, once. Docks know that window by its class,
// the one the desktop entry is named after and names.
TEST_F(PanelWindow, ActivateBringsTheWindowWhichCarriesTheDesktopEntrysClass) {
  pid = start({"--login"});
  ASSERT_TRUE(eventually([&] { return status_line().starts_with("Running"); })) << status_line();
  EXPECT_TRUE(program_windows().empty());
  ASSERT_TRUE(gtktest::call_item(kBusName, "quillmere", {"Activate", "0", "0"}));
  const std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << "Activate brought no window";
  ASSERT_TRUE(gtktest::call_item(kBusName, "quillmere", {"Activate", "0", "0"}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(program_windows(), Strings{window});

  const DesktopEntry entry = built_entry();
  EXPECT_EQ(entry.id, QUILLMERE_APP_IDENTIFIER);
  EXPECT_EQ(entry.startup_wm_class, entry.id);
  const std::string props =
      gtktest::run_program({"xprop", "-id", window, "WM_CLASS", "_GTK_APPLICATION_ID"})
          .value_or("");
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"" + entry.id + "\", \"" + entry.id + "\""),
            std::string::npos)
      << props;
  EXPECT_NE(props.find("_GTK_APPLICATION_ID(UTF8_STRING) = \"" + entry.id + "\""),
            std::string::npos)
      << props;
}

// On Wayland the window's app id is the desktop entry's name.
TEST_F(PanelWindow, OnWaylandTheWindowsAppIdIsTheDesktopEntrysName) {
  if (!testing::Weston::installed()) GTEST_SKIP() << "no Weston to show the window on";
  testing::Weston weston(1280, 800);
  ASSERT_TRUE(weston.ready()) << "Weston did not start";
  env.emplace_back("WAYLAND_DISPLAY", weston.display());
  env.emplace_back("GDK_BACKEND", "wayland");
  pid = start();
  ASSERT_TRUE(eventually([&] { return !weston.app_ids().empty(); }, kWindowLimit))
      << "no window on the Wayland display";
  EXPECT_EQ(weston.app_ids(), Strings{built_entry().id});
}

}  // namespace
}  // namespace quillmere
