// What the launcher and its window program say to each other. The launcher
// starts the window program with one end of a socket pair as descriptor 3;
// each packet (SOCK_SEQPACKET) is one message, a GVariant "(uusv)": its
// serial (nonzero when an answer is wanted), the serial it answers (0 when
// none), its name and its body. Both sides read the other's messages as
// input: a packet over kMaxMessage, a body of another type than its name
// has, or a name it does not know is dropped.
//
// The window program links GTK and WebKitGTK, the launcher never does: only
// GLib's own types cross, and this header is all the two share.
#pragma once

#include <glib.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/shell.h"

namespace quillmere::platform {

// The address of the shell's own content, served from the fallback page.
inline constexpr char kFallbackPageUrl[] = "quillmere://localhost/index.html";

struct FallbackPage {
  std::string bytes;
  std::string content_type;  // e.g. "text/html"
};

// The program's icon in the bundle's icon theme, shown in its panels.
inline constexpr char kAppIconName[] = "quillmere";

// Whether the image's size and data agree.
inline bool valid_image(const RgbaImage& image) {
  // Rows of width * 4 bytes must fit in an int for the image libraries.
  constexpr uint32_t kIntMax = std::numeric_limits<int>::max();
  return image.width > 0 && image.height > 0 && image.width <= kIntMax / 4 &&
         image.height <= kIntMax / 4 / image.width &&
         image.pixels.size() == static_cast<size_t>(image.width) * image.height * 4;
}

namespace window_protocol {

// Where the window program finds its end of the socket pair.
inline constexpr int kChannelFd = 3;
// libglvnd's list of EGL vendors: the launcher offers the window program one
// that names no vendor, which the window program leaves out of its web view's
// processes.
inline constexpr char kEglVendorsVariable[] = "__EGL_VENDOR_LIBRARY_FILENAMES";
// Raised whenever a message or body changes; the build id tells builds apart.
inline constexpr uint32_t kVersion = 3;
inline constexpr size_t kMaxMessage = 64 * 1024;

// The message names, with their bodies' GVariant types.
// Launcher to window:
inline constexpr char kHello[] = "hello";            // (us) version, build id; answered with (us)
inline constexpr char kCreate[] = "create";          // a{sv}, see encode_create; answered with (bs)
inline constexpr char kUnminimize[] = "unminimize";  // ()
inline constexpr char kShow[] = "show";              // ()
inline constexpr char kFocus[] = "focus";            // ()
inline constexpr char kActivate[] = "activate";      // () to the front, when visible
inline constexpr char kPanel[] = "panel";            // a{sv}; answered with (mis)
inline constexpr char kClosePanels[] = "close-panels";  // ()
inline constexpr char kPing[] = "ping";                 // (); answered with ()
inline constexpr char kMenuRow[] = "menu-row";          // (usbb) id, text, enabled, checked
inline constexpr char kLoad[] = "load";                 // (s) an address for the web view
// Window to launcher:
inline constexpr char kNavigation[] = "navigation";  // (ss) address, scheme; answered with (b)
inline constexpr char kNewWindow[] = "new-window";   // (ss)
inline constexpr char kDownloadRequested[] = "download-requested";  // (sss) …, destination; (b)
inline constexpr char kDownloadFinished[] = "download-finished";    // (ssbmsms) …, path, why
inline constexpr char kAlert[] = "alert";                           // (s); answered with ()
inline constexpr char kConfirm[] = "confirm";                       // (s); answered with (b)
inline constexpr char kPrompt[] = "prompt";                         // (sms); answered with (ms)
inline constexpr char kKey[] = "key";                               // (u) the key's id
inline constexpr char kChoose[] = "choose";                         // (u) a menu row's id
inline constexpr char kDestroyed[] = "destroyed";                   // ()
inline constexpr char kFocusChanged[] = "focus-changed";            // (b) the window has the focus
// Either way: the answer to the message whose serial it names.
inline constexpr char kReply[] = "reply";

// Owns one reference to a GVariant (sunk when floating).
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* v) : v_(v != nullptr ? g_variant_ref_sink(v) : nullptr) {}
  Variant(const Variant& o) : v_(o.v_ != nullptr ? g_variant_ref(o.v_) : nullptr) {}
  Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Variant& operator=(Variant o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Variant() {
    if (v_ != nullptr) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  // Whether the body has the type; a null body has none.
  bool is(const char* type) const {
    return v_ != nullptr && g_variant_is_of_type(v_, G_VARIANT_TYPE(type));
  }

 private:
  GVariant* v_ = nullptr;
};

struct Message {
  uint32_t serial = 0;
  uint32_t reply_to = 0;
  std::string name;
  Variant body;
};

// Sends one message without waiting; fails when the peer is gone, has not
// read what it was sent so far (its side is full), or the message is too big.
Status send(int fd, const Message& message);

// Reads one message. Nothing waiting: nullopt. A peer that has closed its end
// or a broken socket: failure. Packets that are not a message are skipped.
Result<std::optional<Message>> receive(int fd);

// --- the records that cross ---

// A key that acts while the window has the keyboard: an X keysym (the values
// GDK's key values share) with modifiers; the window names it by id.
struct WindowKey {
  enum Modifier : unsigned { Control = 1, Shift = 2, Alt = 4, Super = 8 };
  uint32_t id = 0;
  uint32_t keysym = 0;
  unsigned modifiers = 0;
};

// A row of the program's menu as the window shows it; the window names a
// chosen row by id. A row's key, when it has one, is the WindowKey of the
// same id.
struct MenuRow {
  enum Kind : uint32_t { Text = 0, Check = 1, Separator = 2 };
  uint32_t id = 0;
  Kind kind = Text;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

// Everything the window program needs to make the window.
struct CreateRequest {
  std::string url;
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool centered = false;
  bool downloads = false;  // the launcher hears of downloads
  std::vector<WindowKey> keys;
  std::vector<MenuRow> menu;  // the program's menu, in the window's title bar
  std::string application_id;
  std::string icon_theme_dir;  // holds the program's icon for the panels; may be empty
  std::optional<RgbaImage> window_icon;
  std::optional<FallbackPage> fallback_page;  // served at kFallbackPageUrl
};
Variant encode_create(const CreateRequest& request);
std::optional<CreateRequest> decode_create(const Variant& body);

// A modal panel: a headline, a text, buttons (the first is the default) and
// optionally a text field.
struct PanelRequest {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
  struct Field {
    int width = 0;
    int height = 0;
    std::string text;
    bool focused = false;
  };
  std::optional<Field> field;
};
Variant encode_panel(const PanelRequest& request);

// A row's new state, for kMenuRow; the kind never changes.
Variant encode_menu_row(const MenuRow& row);
std::optional<MenuRow> decode_menu_row(const Variant& body);
std::optional<PanelRequest> decode_panel(const Variant& body);

struct PanelAnswer {
  std::optional<int> button;  // nullopt: no button ended the panel
  std::string field_text;
};
Variant encode_panel_answer(const PanelAnswer& answer);
std::optional<PanelAnswer> decode_panel_answer(const Variant& body);

// The window program's build, as both programs were compiled with it.
const char* build_id();

}  // namespace window_protocol
}  // namespace quillmere::platform
