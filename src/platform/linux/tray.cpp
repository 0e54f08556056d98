#include "platform/linux/tray.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "platform/png.h"

namespace quillmere::platform {
namespace {

// Private to this process; the same path from any thread, so an immediate exit
// from a worker can remove it too.
std::string runtime_dir_path() {
  return std::string(g_get_user_runtime_dir()) + "/quillmere-" + std::to_string(::getpid());
}

bool has_tray_icon(const std::string& theme) {
  if (theme.empty()) return false;
  const std::string svg = theme + "/hicolor/scalable/status/" + std::string(kTrayIconName) + ".svg";
  return g_file_test(svg.c_str(), G_FILE_TEST_IS_REGULAR);
}

// A template image as trays that draw pixels as they are can show it on a
// dark panel and a light one alike: its silhouette light, with a dark
// outline as wide as a pixel once the tray has scaled it to its size.
RgbaImage outlined_silhouette(const RgbaImage& image) {
  constexpr int kRadius = 2;  // pixels of a 44-pixel image
  constexpr double kGlyph = 0xf4, kOutline = 0x1c;
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  auto alpha = [&](int x, int y) { return image.pixels[(static_cast<size_t>(y) * w + x) * 4 + 3]; };
  RgbaImage out{image.width, image.height, std::vector<uint8_t>(image.pixels.size())};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The outline: the silhouette grown by the radius.
      int grown = 0;
      for (int dy = -kRadius; dy <= kRadius; ++dy) {
        for (int dx = -kRadius; dx <= kRadius; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (dx * dx + dy * dy > kRadius * kRadius || nx < 0 || ny < 0 || nx >= w || ny >= h) {
            continue;
          }
          grown = std::max<int>(grown, alpha(nx, ny));
        }
      }
      // The silhouette over its outline, which is solid also round the
      // silhouette's faint parts (the quill's thin tips): a ring with gaps
      // does not outline anything on a light panel.
      const double g = alpha(x, y) / 255.0, o = std::min(1.0, 3.0 * grown / 255.0);
      const double a = g + o * (1 - g);
      uint8_t* p = &out.pixels[(static_cast<size_t>(y) * w + x) * 4];
      const double c = a > 0 ? (kGlyph * g + kOutline * o * (1 - g)) / a : 0;
      p[0] = p[1] = p[2] = static_cast<uint8_t>(std::lround(c));
      p[3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
  return out;
}

// The image as a PNG file in the runtime folder, for trays that take an
// icon by file; its path.
Result<std::string> write_icon_file(const RgbaImage& image) {
  const std::string dir = runtime_dir_path();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return Result<std::string>::failure(files::os_error(errno));
  }
  const std::string path = dir + "/tray-icon.png";
  if (Status st = write_png(image, path); !st.ok()) return Result<std::string>::failure(st.error());
  return path;
}

}  // namespace

void remove_tray_files() {
  std::error_code ec;
  std::filesystem::remove_all(runtime_dir_path(), ec);
}

Tray::Tray(TrayHooks hooks) : hooks_(std::move(hooks)) {}

Tray::~Tray() {
  clear();
}

Status Tray::create(GDBusConnection* bus, TrayIconSpec spec, DbusmenuMenuitem* menu,
                    const std::string& icon_theme_dir) {
  StatusNotifierItemSpec item;
  item.id = spec.id;
  item.title = spec.tooltip;
  item.item_is_menu = spec.menu_on_left_click;
  item.menu = menu;
  // Trays draw a named icon from a theme path as a theme icon: a symbolic
  // one in their own foreground colour, which is what a template image means.
  // Pixels, and the file, are drawn as they are: a template image's black
  // would vanish on a dark panel.
  RgbaImage pixels = spec.template_image ? outlined_silhouette(spec.image) : std::move(spec.image);
  if (spec.template_image && has_tray_icon(icon_theme_dir)) {
    item.icon_name = kTrayIconName;
    item.icon_theme_path = icon_theme_dir;
  } else {
    auto path = write_icon_file(pixels);
    if (!path.ok()) return path.error();
    item.icon_name = *path;
  }
  item.pixmap = std::move(pixels);
  item.on_tray_change = [this](bool present) { changed(present); };
  item.on_activate = [this] { hooks_.activated(); };
  auto created = StatusNotifierItem::create(bus, std::move(item));
  if (!created.ok()) return created.error();
  item_ = std::move(*created);
  return {};
}

Status Tray::set_tooltip(const std::string& text) {
  if (!item_) return "no status-bar icon";
  item_->set_tooltip(text);
  return {};
}

void Tray::changed(bool present) {
  absent_ = !present;
  if (present) {
    if (grace_source_ != 0) g_source_remove(grace_source_);
    grace_source_ = 0;
  } else if (grace_source_ == 0) {
    grace_source_ = g_timeout_add(static_cast<guint>(hooks_.grace.count()), on_grace_over, this);
  }
}

gboolean Tray::on_grace_over(gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  tray->grace_source_ = 0;
  tray->hooks_.no_tray();
  return G_SOURCE_REMOVE;
}

void Tray::clear() {
  if (grace_source_ != 0) g_source_remove(grace_source_);
  grace_source_ = 0;
  item_.reset();
}

}  // namespace quillmere::platform
