// What the launcher and its window program say to each other. The launcher
// starts the window program with one end of a socket pair as descriptor 3;
// each packet (SOCK_SEQPACKET) is one message, a GVariant "(uusv)": its
// serial (nonzero when an answer is wanted), the serial it answers (0 when
// none), its name and its body. Every message is one struct below, with its
// name and its body's encode and decode; a reply's body is the answer's
// struct. Both sides read the other's messages as input: a packet over
// kMaxMessage or a name the side does not handle is dropped, and a body that
// does not decode as its name's is said on standard error, once a name.
//
// The window program links GTK and WebKitGTK, the launcher never does: only
// GLib's own types and the plain records cross, and this header (with GLib
// alone beneath it) is all the two share.
#pragma once

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/web_records.h"

namespace quillmere::platform {

// The program's icon in the bundle's icon theme, shown in its panels.
inline constexpr char kAppIconName[] = "quillmere";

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
// The name of every answer: the message whose serial it names is the question.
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

// --- the messages, the launcher's to the window program ---
// Each names itself (kName) and is read by decode<M>; encode writes its body.

// Which build speaks; answered with this build's Hello.
struct Hello {
  static constexpr char kName[] = "hello";
  uint32_t version = 0;
  std::string build;
};

// Everything the window program needs to make the window; answered with Created.
struct CreateRequest {
  static constexpr char kName[] = "create";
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
struct Created {
  bool ok = false;
  std::string error;  // why not, when not ok
};

struct Unminimize {
  static constexpr char kName[] = "unminimize";
};
struct Show {
  static constexpr char kName[] = "show";
};
struct Focus {
  static constexpr char kName[] = "focus";
};
// To the front, when visible.
struct Activate {
  static constexpr char kName[] = "activate";
};
// Whether the program still answers; answered with Acknowledged.
struct Ping {
  static constexpr char kName[] = "ping";
};
// Ends every open panel as if no button had ended it.
struct ClosePanels {
  static constexpr char kName[] = "close-panels";
};
// An address for the web view.
struct Load {
  static constexpr char kName[] = "load";
  std::string url;
};
// A row's new state; the kind never changes (read back as Text).
struct MenuRowChange {
  static constexpr char kName[] = "menu-row";
  MenuRow row;
};

// A modal panel: a headline, a text, buttons (the first is the default) and
// optionally a text field; answered with PanelAnswer.
struct PanelRequest {
  static constexpr char kName[] = "panel";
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
struct PanelAnswer {
  std::optional<int> button;  // nullopt: no button ended the panel
  std::string field_text;
};

// --- the window program's to the launcher ---

// May the view go there? Answered with Verdict.
struct Navigation {
  static constexpr char kName[] = "navigation";
  Url url;
};
struct NewWindow {
  static constexpr char kName[] = "new-window";
  Url url;
};
// May the download go on? Answered with Verdict.
struct DownloadRequested {
  static constexpr char kName[] = "download-requested";
  Url url;
  std::string destination;
};
struct DownloadFinished {
  static constexpr char kName[] = "download-finished";
  Url url;
  bool success = false;
  std::optional<std::string> saved_path;
  std::optional<std::string> failure;
};
// The page's alert(); answered with Acknowledged once it is dismissed.
struct Alert {
  static constexpr char kName[] = "alert";
  std::string text;
};
// The page's confirm(); answered with Verdict.
struct Confirm {
  static constexpr char kName[] = "confirm";
  std::string text;
};
// The page's prompt(); answered with PromptAnswer.
struct Prompt {
  static constexpr char kName[] = "prompt";
  std::string text;
  std::optional<std::string> initial;
};
struct PromptAnswer {
  std::optional<std::string> text;  // nullopt: the page gets null
};
// One of the keys the window was given, by id.
struct Key {
  static constexpr char kName[] = "key";
  uint32_t id = 0;
};
// A row of the window's menu, by id.
struct Choose {
  static constexpr char kName[] = "choose";
  uint32_t id = 0;
};
struct Destroyed {
  static constexpr char kName[] = "destroyed";
};
struct FocusChanged {
  static constexpr char kName[] = "focus-changed";
  bool focused = false;
};

// --- answers with no message of their own ---

struct Verdict {
  bool yes = false;
};
// Done, with nothing to say.
struct Acknowledged {};

// The bodies. decode<M> is nullopt for a body of another type (or, for a
// CreateRequest, without its address and title).
template <class M>
std::optional<M> decode(const Variant& body);
// A body-less message or answer reads only from "()".
template <class M>
requires std::is_empty_v<M> std::optional<M> decode(const Variant& body) {
  if (!body.is("()")) return std::nullopt;
  return M{};
}
template <class M>
requires std::is_empty_v<M> Variant encode(const M&) {
  return Variant(g_variant_new("()"));
}
template <>
std::optional<Hello> decode(const Variant& body);
template <>
std::optional<CreateRequest> decode(const Variant& body);
template <>
std::optional<Created> decode(const Variant& body);
template <>
std::optional<Load> decode(const Variant& body);
template <>
std::optional<MenuRowChange> decode(const Variant& body);
template <>
std::optional<PanelRequest> decode(const Variant& body);
template <>
std::optional<PanelAnswer> decode(const Variant& body);
template <>
std::optional<Navigation> decode(const Variant& body);
template <>
std::optional<NewWindow> decode(const Variant& body);
template <>
std::optional<DownloadRequested> decode(const Variant& body);
template <>
std::optional<DownloadFinished> decode(const Variant& body);
template <>
std::optional<Alert> decode(const Variant& body);
template <>
std::optional<Confirm> decode(const Variant& body);
template <>
std::optional<Prompt> decode(const Variant& body);
template <>
std::optional<PromptAnswer> decode(const Variant& body);
template <>
std::optional<Key> decode(const Variant& body);
template <>
std::optional<Choose> decode(const Variant& body);
template <>
std::optional<FocusChanged> decode(const Variant& body);
template <>
std::optional<Verdict> decode(const Variant& body);
Variant encode(const Hello& m);
Variant encode(const CreateRequest& m);
Variant encode(const Created& m);
Variant encode(const Load& m);
Variant encode(const MenuRowChange& m);
Variant encode(const PanelRequest& m);
Variant encode(const PanelAnswer& m);
Variant encode(const Navigation& m);
Variant encode(const NewWindow& m);
Variant encode(const DownloadRequested& m);
Variant encode(const DownloadFinished& m);
Variant encode(const Alert& m);
Variant encode(const Confirm& m);
Variant encode(const Prompt& m);
Variant encode(const PromptAnswer& m);
Variant encode(const Key& m);
Variant encode(const Choose& m);
Variant encode(const FocusChanged& m);
Variant encode(const Verdict& m);

// A message to send, asking for an answer when `serial` is nonzero.
template <class M>
Message message(const M& m, uint32_t serial = 0) {
  return Message{serial, 0, M::kName, encode(m)};
}
// The answer to the message of that serial.
template <class A>
Message reply(const A& answer, uint32_t serial) {
  return Message{0, serial, kReply, encode(answer)};
}

// Each kind of message whose body did not decode, said once on standard
// error by `program` (a name for the line's start) about its `peer`.
class Unreadable {
 public:
  Unreadable(std::string program, std::string peer)
      : program_(std::move(program)), peer_(std::move(peer)) {}
  void report(const std::string& name) {
    if (!told_.insert(name).second) return;
    std::fprintf(stderr, "%s: the %s sent a \"%s\" message that does not read as one; ignored\n",
                 program_.c_str(), peer_.c_str(), name.c_str());
  }

 private:
  std::string program_;
  std::string peer_;
  std::set<std::string> told_;
};

// Handlers by message name, for one side's context: each reads its
// message's body as its own struct. A name not in the table is ignored; a
// body that does not decode goes to the Unreadable, and then to the
// handler's `otherwise` when it has one (a question that must be answered).
template <class Context>
class Handlers {
 public:
  using Raw = std::function<void(Context&, const Message&)>;

  template <class M>
  Handlers& on(std::function<void(Context&, const Message&, const M&)> handle, Raw otherwise = {}) {
    by_name_[M::kName] = [handle = std::move(handle), otherwise = std::move(otherwise)](
                             Context& c, const Message& m, Unreadable& unreadable) {
      if (std::optional<M> body = decode<M>(m.body)) {
        handle(c, m, *body);
        return;
      }
      unreadable.report(m.name);
      if (otherwise) otherwise(c, m);
    };
    return *this;
  }

  void dispatch(Context& c, const Message& m, Unreadable& unreadable) const {
    auto it = by_name_.find(m.name);
    if (it != by_name_.end()) it->second(c, m, unreadable);
  }

 private:
  std::map<std::string, std::function<void(Context&, const Message&, Unreadable&)>, std::less<>>
      by_name_;
};

// The window program's build, as both programs were compiled with it.
const char* build_id();

}  // namespace window_protocol
}  // namespace quillmere::platform
