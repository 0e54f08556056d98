/*
 * Turns message structs into GVariant bodies and back, and moves them over the socket. On the way
 * out encode builds the body, and send wraps it in the envelope and writes it as one packet. On
 * the way in receive takes the envelope apart, and decode checks the body's type before it reads a
 * field, so the type strings of an encode and its decode must change together. Small messages are
 * fixed tuples; CreateRequest and PanelRequest are dictionaries, where a missing entry can fall
 * back to a default.
 */
#include "platform/linux/window_protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/os_error.h"

namespace quillmere::platform::window_protocol {
namespace {

// The "v" boxes a body of whatever type, so receive can check the envelope without knowing the
// message; the body's type is left to decode.
constexpr char kEnvelope[] = "(uusv)";

// Copies the bytes and returns a floating reference, which the container it is put into takes
// over.
GVariant* bytes_variant(const void* data, size_t size) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

std::string bytes_of(GVariant* v) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(v, &size, 1);
  // An empty array may come back as a null pointer, from which no string may be built.
  return size == 0 ? std::string() : std::string(static_cast<const char*>(data), size);
}

// Looks a typed entry up; nullopt when it is missing or of another type.
template <class T>
std::optional<T> lookup(GVariant* dict, const char* key);

template <>
std::optional<std::string> lookup(GVariant* dict, const char* key) {
  const char* s = nullptr;
  // "&s" lends a pointer into the dictionary's own data, so the text is copied before it is
  // returned.
  if (!g_variant_lookup(dict, key, "&s", &s)) return std::nullopt;
  return std::string(s);
}
template <>
std::optional<double> lookup(GVariant* dict, const char* key) {
  double d = 0;
  if (!g_variant_lookup(dict, key, "d", &d)) return std::nullopt;
  return d;
}
template <>
std::optional<bool> lookup(GVariant* dict, const char* key) {
  // GLib writes a whole gboolean, which is an int; the address of a bool would be too small for
  // it.
  gboolean b = FALSE;
  if (!g_variant_lookup(dict, key, "b", &b)) return std::nullopt;
  return b != FALSE;
}
template <>
std::optional<int> lookup(GVariant* dict, const char* key) {
  gint32 i = 0;
  if (!g_variant_lookup(dict, key, "i", &i)) return std::nullopt;
  return i;
}

// Null both when the key is missing and when its value has another type, so callers treat the two
// alike.
Variant lookup_value(GVariant* dict, const char* key, const char* type) {
  return Variant(g_variant_lookup_value(dict, key, G_VARIANT_TYPE(type)));
}

}  // namespace

Status send(int fd, const Message& message) {
  // A message without a body still needs a value for the "v", and "()" is what the empty structs
  // decode from.
  GVariant* body = message.body.get() != nullptr ? message.body.get() : g_variant_new("()");
  Variant whole(
      g_variant_new(kEnvelope, message.serial, message.reply_to, message.name.c_str(), body));
  const gsize size = g_variant_get_size(whole.get());
  // Exactly 65536 bytes still pass, which is also the size of receive's buffer, so whatever is
  // sent from here fits there.
  if (size > kMaxMessage) return "the message is too big to send";
  std::string bytes(size, '\0');
  // Written in the machine's own byte order, and receive swaps nothing: both ends have to run on
  // the same kind of machine.
  g_variant_store(whole.get(), bytes.data());
  // Never waits: a peer that has stopped reading is not to hold this side's
  // loop, which is what notices that it has.
  const ssize_t n = retry_on_eintr(
      [&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  // MSG_NOSIGNAL makes a closed peer an EPIPE here instead of a SIGPIPE that could end the
  // process. A full queue is an error too (EAGAIN): nothing is kept for a later try.
  if (n < 0) return files::os_error(errno);
  if (static_cast<size_t>(n) != bytes.size()) return "the message went out cut short";
  return {};
}

Result<std::optional<Message>> receive(int fd) {
  using R = Result<std::optional<Message>>;
  // One buffer serves all rounds of the loop; a skipped packet is simply overwritten by the next.
  std::string buffer(kMaxMessage, '\0');
  for (;;) {
    // MSG_TRUNC makes recv return the packet's real length even when the buffer held less: a
    // packet of 70000 bytes gives n = 70000 with 65536 stored, which is how the check below
    // notices the cut.
    const ssize_t n = retry_on_eintr(
        [&] { return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Message>();
      return R::failure(files::os_error(errno));
    }
    // Nobody sends an empty packet: this is the peer's end closing.
    if (n == 0) return R::failure("the other end has closed");
    // Past the bound the packet was cut short: not a message.
    if (static_cast<size_t>(n) > buffer.size()) continue;
    // Copies just the n bytes received, so the message does not depend on the buffer.
    GBytes* bytes = g_bytes_new(buffer.data(), static_cast<gsize>(n));
    // FALSE says the data may be malformed; with TRUE GLib would take it as normal and the check
    // below would prove nothing.
    Variant whole(g_variant_new_from_bytes(G_VARIANT_TYPE(kEnvelope), bytes, FALSE));
    g_bytes_unref(bytes);
    // Data from the other side is never trusted: only a message in normal
    // form is read at all.
    if (!g_variant_is_normal_form(whole.get())) continue;
    Message m;
    const char* name = nullptr;
    GVariant* body = nullptr;
    // The name is lent by the envelope and has to be copied while that lives; the body comes as a
    // reference of its own.
    g_variant_get(whole.get(), "(uu&sv)", &m.serial, &m.reply_to, &name, &body);
    m.name = name;
    m.body = Variant(body);
    // Variant took a second reference to the body, so the one from g_variant_get is given back
    // here.
    g_variant_unref(body);
    return std::optional<Message>(std::move(m));
  }
}

namespace {

// Keeps no text apart from empty text: nullopt becomes Nothing, "" becomes a Just holding "". The
// type is passed because a null child cannot supply it.
GVariant* maybe_string(const std::optional<std::string>& text) {
  return g_variant_new_maybe(G_VARIANT_TYPE_STRING,
                             text ? g_variant_new_string(text->c_str()) : nullptr);
}

// The way back from maybe_string: "m&s" reads Nothing as a null pointer.
std::optional<std::string> string_of(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// A body of one string, one id or one flag.
std::optional<std::string> one_string(const Variant& body) {
  // The type is checked first because g_variant_get treats a format that does not match the value
  // as a programming error, not as a failure it reports. The other decoders check for the same
  // reason.
  if (!body.is("(s)")) return std::nullopt;
  const char* text = nullptr;
  g_variant_get(body.get(), "(&s)", &text);
  return std::string(text);
}
std::optional<uint32_t> one_id(const Variant& body) {
  if (!body.is("(u)")) return std::nullopt;
  guint32 id = 0;
  g_variant_get(body.get(), "(u)", &id);
  return id;
}
std::optional<bool> one_flag(const Variant& body) {
  if (!body.is("(b)")) return std::nullopt;
  gboolean flag = FALSE;
  g_variant_get(body.get(), "(b)", &flag);
  return flag != FALSE;
}

Variant url_body(const Url& url) {
  return Variant(g_variant_new("(ss)", url.text.c_str(), url.scheme.c_str()));
}
std::optional<Url> url_of(const Variant& body) {
  if (!body.is("(ss)")) return std::nullopt;
  const char *text = nullptr, *scheme = nullptr;
  g_variant_get(body.get(), "(&s&s)", &text, &scheme);
  return Url{text, scheme};
}

}  // namespace

Variant encode(const Hello& m) {
  return Variant(g_variant_new("(us)", m.version, m.build.c_str()));
}
// Only reads the two fields; whether the version or build fits is for the caller to compare.
template <>
std::optional<Hello> decode(const Variant& body) {
  if (!body.is("(us)")) return std::nullopt;
  Hello m;
  const char* build = nullptr;
  g_variant_get(body.get(), "(u&s)", &m.version, &build);
  m.build = build;
  return m;
}

Variant encode(const CreateRequest& r) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "url", "s", r.url.c_str());
  g_variant_dict_insert(&dict, "title", "s", r.title.c_str());
  g_variant_dict_insert(&dict, "width", "d", r.width);
  g_variant_dict_insert(&dict, "height", "d", r.height);
  g_variant_dict_insert(&dict, "min-width", "d", r.min_width);
  g_variant_dict_insert(&dict, "min-height", "d", r.min_height);
  // A bool is promoted to int in a variadic call, which is just what "b" expects.
  g_variant_dict_insert(&dict, "centered", "b", r.centered);
  g_variant_dict_insert(&dict, "downloads", "b", r.downloads);
  GVariantBuilder keys;
  // Naming the full array type lets an empty list be built; without elements GLib could not infer
  // it.
  g_variant_builder_init(&keys, G_VARIANT_TYPE("a(uuu)"));
  for (const WindowKey& k : r.keys)
    g_variant_builder_add(&keys, "(uuu)", k.id, k.keysym, k.modifiers);
  g_variant_dict_insert_value(&dict, "keys", g_variant_builder_end(&keys));
  GVariantBuilder menu;
  g_variant_builder_init(&menu, G_VARIANT_TYPE("a(uusbb)"));
  for (const MenuRow& row : r.menu) {
    // The cast gives the variadic call the unsigned 32-bit value that "u" reads.
    g_variant_builder_add(&menu, "(uusbb)", row.id, static_cast<guint32>(row.kind),
                          row.text.c_str(), row.enabled, row.checked);
  }
  g_variant_dict_insert_value(&dict, "menu", g_variant_builder_end(&menu));
  g_variant_dict_insert(&dict, "application-id", "s", r.application_id.c_str());
  g_variant_dict_insert(&dict, "icon-theme-dir", "s", r.icon_theme_dir.c_str());
  // Left out altogether when unset, so that the missing key reads back as nullopt. The pixels
  // count towards kMaxMessage: 128 by 128 at four bytes each is 65536, and with the rest around it
  // send refuses the message.
  if (r.window_icon) {
    g_variant_dict_insert_value(
        &dict, "window-icon",
        g_variant_new("(uu@ay)", r.window_icon->width, r.window_icon->height,
                      bytes_variant(r.window_icon->pixels.data(), r.window_icon->pixels.size())));
  }
  if (r.fallback_page) {
    g_variant_dict_insert_value(
        &dict, "fallback-page",
        bytes_variant(r.fallback_page->bytes.data(), r.fallback_page->bytes.size()));
    g_variant_dict_insert(&dict, "fallback-type", "s", r.fallback_page->content_type.c_str());
  }
  return Variant(g_variant_dict_end(&dict));
}

template <>
std::optional<CreateRequest> decode(const Variant& body) {
  if (!body.is("a{sv}")) return std::nullopt;
  GVariant* d = body.get();
  CreateRequest r;
  auto url = lookup<std::string>(d, "url");
  auto title = lookup<std::string>(d, "title");
  // The only two entries that must be there; the others fall back to zero, false or empty, so an
  // entry added later can be absent without failing the request.
  if (!url || !title) return std::nullopt;
  r.url = *url;
  r.title = *title;
  r.width = lookup<double>(d, "width").value_or(0);
  r.height = lookup<double>(d, "height").value_or(0);
  r.min_width = lookup<double>(d, "min-width").value_or(0);
  r.min_height = lookup<double>(d, "min-height").value_or(0);
  r.centered = lookup<bool>(d, "centered").value_or(false);
  r.downloads = lookup<bool>(d, "downloads").value_or(false);
  if (Variant keys = lookup_value(d, "keys", "a(uuu)"); keys.get() != nullptr) {
    GVariantIter it;
    g_variant_iter_init(&it, keys.get());
    WindowKey k;
    guint32 mods = 0;
    // The same k is filled again each round and copied into the list.
    while (g_variant_iter_next(&it, "(uuu)", &k.id, &k.keysym, &mods)) {
      k.modifiers = mods;
      r.keys.push_back(k);
    }
  }
  if (Variant menu = lookup_value(d, "menu", "a(uusbb)"); menu.get() != nullptr) {
    GVariantIter it;
    g_variant_iter_init(&it, menu.get());
    guint32 id = 0, kind = 0;
    // Lent by the menu array on each round, and good until that is released at the end of this
    // block; the row is built within it.
    const char* text = nullptr;
    gboolean enabled = FALSE, checked = FALSE;
    // Separator, 2, is the highest kind let through and 3 is skipped, so a kind added after it has
    // to move the bound below. The cast to Kind relies on that check.
    while (g_variant_iter_next(&it, "(uu&sbb)", &id, &kind, &text, &enabled, &checked)) {
      // A kind this build does not know is not a row it can show.
      if (kind > MenuRow::Separator) continue;
      r.menu.push_back(
          MenuRow{id, static_cast<MenuRow::Kind>(kind), text, enabled != FALSE, checked != FALSE});
    }
  }
  r.application_id = lookup<std::string>(d, "application-id").value_or("");
  r.icon_theme_dir = lookup<std::string>(d, "icon-theme-dir").value_or("");
  if (Variant icon = lookup_value(d, "window-icon", "(uuay)"); icon.get() != nullptr) {
    RgbaImage image;
    GVariant* data = nullptr;
    g_variant_get(icon.get(), "(uu@ay)", &image.width, &image.height, &data);
    // Copied out first, since the array's reference is dropped on the next line.
    const std::string pixels = bytes_of(data);
    g_variant_unref(data);
    image.pixels.assign(pixels.begin(), pixels.end());
    // A bad icon costs only the icon: the window request itself still decodes.
    if (valid_image(image)) r.window_icon = std::move(image);
  }
  if (Variant page = lookup_value(d, "fallback-page", "ay"); page.get() != nullptr) {
    // The page alone decides whether there is a fallback; a type sent without a page is not read.
    r.fallback_page = FallbackPage{bytes_of(page.get()),
                                   lookup<std::string>(d, "fallback-type").value_or("text/html")};
  }
  return r;
}

Variant encode(const Created& m) {
  return Variant(g_variant_new("(bs)", m.ok, m.error.c_str()));
}
template <>
std::optional<Created> decode(const Variant& body) {
  if (!body.is("(bs)")) return std::nullopt;
  gboolean ok = FALSE;
  const char* error = nullptr;
  g_variant_get(body.get(), "(b&s)", &ok, &error);
  return Created{ok != FALSE, error};
}

Variant encode(const Load& m) {
  return Variant(g_variant_new("(s)", m.url.c_str()));
}
template <>
std::optional<Load> decode(const Variant& body) {
  auto url = one_string(body);
  if (!url) return std::nullopt;
  return Load{*url};
}

// The row's kind is not sent.
Variant encode(const MenuRowChange& m) {
  return Variant(
      g_variant_new("(usbb)", m.row.id, m.row.text.c_str(), m.row.enabled, m.row.checked));
}
template <>
std::optional<MenuRowChange> decode(const Variant& body) {
  if (!body.is("(usbb)")) return std::nullopt;
  // The kind keeps its default, so a handler that copies this whole row over a stored one would
  // lose the stored kind.
  MenuRow row;
  const char* text = nullptr;
  gboolean enabled = FALSE, checked = FALSE;
  g_variant_get(body.get(), "(u&sbb)", &row.id, &text, &enabled, &checked);
  row.text = text;
  row.enabled = enabled != FALSE;
  row.checked = checked != FALSE;
  return MenuRowChange{std::move(row)};
}

Variant encode(const PanelRequest& r) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "message", "s", r.message.c_str());
  g_variant_dict_insert(&dict, "informative", "s", r.informative.c_str());
  GVariantBuilder buttons;
  // An array keeps its order, which matters because the first button is the default.
  g_variant_builder_init(&buttons, G_VARIANT_TYPE("as"));
  for (const std::string& b : r.buttons) g_variant_builder_add(&buttons, "s", b.c_str());
  g_variant_dict_insert_value(&dict, "buttons", g_variant_builder_end(&buttons));
  if (r.field) {
    g_variant_dict_insert(&dict, "field-width", "i", r.field->width);
    g_variant_dict_insert(&dict, "field-height", "i", r.field->height);
    g_variant_dict_insert(&dict, "field-text", "s", r.field->text.c_str());
    g_variant_dict_insert(&dict, "field-focused", "b", r.field->focused);
  }
  return Variant(g_variant_dict_end(&dict));
}

template <>
std::optional<PanelRequest> decode(const Variant& body) {
  if (!body.is("a{sv}")) return std::nullopt;
  GVariant* d = body.get();
  PanelRequest r;
  // Unlike a CreateRequest, a panel has no required entries; even an empty dictionary decodes.
  r.message = lookup<std::string>(d, "message").value_or("");
  r.informative = lookup<std::string>(d, "informative").value_or("");
  if (Variant buttons = lookup_value(d, "buttons", "as"); buttons.get() != nullptr) {
    GVariantIter it;
    g_variant_iter_init(&it, buttons.get());
    const char* b = nullptr;
    while (g_variant_iter_next(&it, "&s", &b)) r.buttons.emplace_back(b);
  }
  // This entry stands for the whole field: empty text still makes one, while a width or height
  // without the text makes none.
  if (auto text = lookup<std::string>(d, "field-text")) {
    PanelRequest::Field field;
    field.text = *text;
    field.width = lookup<int>(d, "field-width").value_or(0);
    field.height = lookup<int>(d, "field-height").value_or(0);
    field.focused = lookup<bool>(d, "field-focused").value_or(false);
    r.field = std::move(field);
  }
  return r;
}

Variant encode(const PanelAnswer& a) {
  // Button 0 is a real answer, so "no button" travels as Nothing and not as a special number.
  GVariant* button = a.button ? g_variant_new_int32(*a.button) : nullptr;
  return Variant(g_variant_new("(@mis)", g_variant_new_maybe(G_VARIANT_TYPE_INT32, button),
                               a.field_text.c_str()));
}

template <>
std::optional<PanelAnswer> decode(const Variant& body) {
  if (!body.is("(mis)")) return std::nullopt;
  PanelAnswer a;
  GVariant* button = nullptr;
  const char* text = nullptr;
  // "@mi" fetches the maybe as a value to unpack by hand; a plain "mi" would want a flag and a
  // number to write to.
  g_variant_get(body.get(), "(@mi&s)", &button, &text);
  // Null for Nothing, leaving the button nullopt; a Just of 0 sets it to 0. The inner value is a
  // new reference, released apart from the outer one.
  if (GVariant* inner = g_variant_get_maybe(button)) {
    a.button = g_variant_get_int32(inner);
    g_variant_unref(inner);
  }
  g_variant_unref(button);
  a.field_text = text;
  return a;
}

Variant encode(const Navigation& m) {
  return url_body(m.url);
}
template <>
std::optional<Navigation> decode(const Variant& body) {
  auto url = url_of(body);
  if (!url) return std::nullopt;
  return Navigation{std::move(*url)};
}

// The same body as a Navigation: either decodes as the other, and only the message's name tells
// them apart. Load, Alert and Confirm share "(s)" in the same way.
Variant encode(const NewWindow& m) {
  return url_body(m.url);
}
template <>
std::optional<NewWindow> decode(const Variant& body) {
  auto url = url_of(body);
  if (!url) return std::nullopt;
  return NewWindow{std::move(*url)};
}

Variant encode(const DownloadRequested& m) {
  return Variant(
      g_variant_new("(sss)", m.url.text.c_str(), m.url.scheme.c_str(), m.destination.c_str()));
}
template <>
std::optional<DownloadRequested> decode(const Variant& body) {
  if (!body.is("(sss)")) return std::nullopt;
  const char *text = nullptr, *scheme = nullptr, *destination = nullptr;
  g_variant_get(body.get(), "(&s&s&s)", &text, &scheme, &destination);
  return DownloadRequested{Url{text, scheme}, destination};
}

Variant encode(const DownloadFinished& m) {
  return Variant(g_variant_new("(ssb@ms@ms)", m.url.text.c_str(), m.url.scheme.c_str(), m.success,
                               maybe_string(m.saved_path), maybe_string(m.failure)));
}
template <>
std::optional<DownloadFinished> decode(const Variant& body) {
  // A type string, so without the "@" and "&" that belong to format strings only.
  if (!body.is("(ssbmsms)")) return std::nullopt;
  const char *text = nullptr, *scheme = nullptr, *path = nullptr, *failure = nullptr;
  gboolean success = FALSE;
  g_variant_get(body.get(), "(&s&sbm&sm&s)", &text, &scheme, &success, &path, &failure);
  // The path and the failure are passed on as they came; nothing here ties them to the success
  // flag.
  return DownloadFinished{Url{text, scheme}, success != FALSE, string_of(path), string_of(failure)};
}

Variant encode(const Alert& m) {
  return Variant(g_variant_new("(s)", m.text.c_str()));
}
template <>
std::optional<Alert> decode(const Variant& body) {
  auto text = one_string(body);
  if (!text) return std::nullopt;
  return Alert{*text};
}

Variant encode(const Confirm& m) {
  return Variant(g_variant_new("(s)", m.text.c_str()));
}
template <>
std::optional<Confirm> decode(const Variant& body) {
  auto text = one_string(body);
  if (!text) return std::nullopt;
  return Confirm{*text};
}

// An initial text of "" and none at all arrive as different values.
Variant encode(const Prompt& m) {
  return Variant(g_variant_new("(s@ms)", m.text.c_str(), maybe_string(m.initial)));
}
template <>
std::optional<Prompt> decode(const Variant& body) {
  if (!body.is("(sms)")) return std::nullopt;
  const char *text = nullptr, *initial = nullptr;
  g_variant_get(body.get(), "(&sm&s)", &text, &initial);
  return Prompt{text, string_of(initial)};
}

Variant encode(const PromptAnswer& m) {
  return Variant(g_variant_new("(@ms)", maybe_string(m.text)));
}
template <>
std::optional<PromptAnswer> decode(const Variant& body) {
  if (!body.is("(ms)")) return std::nullopt;
  const char* text = nullptr;
  g_variant_get(body.get(), "(m&s)", &text);
  return PromptAnswer{string_of(text)};
}

Variant encode(const Key& m) {
  return Variant(g_variant_new("(u)", m.id));
}
// The id is not compared with the keys the window was given; an unknown one decodes just as well.
template <>
std::optional<Key> decode(const Variant& body) {
  auto id = one_id(body);
  if (!id) return std::nullopt;
  return Key{*id};
}

Variant encode(const Choose& m) {
  return Variant(g_variant_new("(u)", m.id));
}
template <>
std::optional<Choose> decode(const Variant& body) {
  auto id = one_id(body);
  if (!id) return std::nullopt;
  return Choose{*id};
}

Variant encode(const FocusChanged& m) {
  return Variant(g_variant_new("(b)", m.focused));
}
template <>
std::optional<FocusChanged> decode(const Variant& body) {
  auto focused = one_flag(body);
  if (!focused) return std::nullopt;
  return FocusChanged{*focused};
}

// Goes out under the common reply name, so the asker must remember by serial that it expects this
// struct; FocusChanged has the same "(b)" body.
Variant encode(const Verdict& m) {
  return Variant(g_variant_new("(b)", m.yes));
}
template <>
std::optional<Verdict> decode(const Variant& body) {
  auto yes = one_flag(body);
  if (!yes) return std::nullopt;
  return Verdict{*yes};
}

const char* build_id() {
  // A string literal set by the build, so the pointer stays good for the program's whole run.
  return QUILLMERE_BUILD_ID;
}

}  // namespace quillmere::platform::window_protocol
