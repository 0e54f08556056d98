/*
 * Keeps a record of each menu item beside its dbusmenu node, so that a panel and the program's
 * windows show the same state. create_item fills `items_`, create_menu gathers items under a root,
 * and show_in_tray picks the menu and the receiver. A panel's click, a window's key and a window's
 * row all end in choose(), and changes of text or check state go out to the windows through
 * changed(). Items are dropped only all at once, in clear(), so an item's place in `items_` serves
 * as its id until then.
 */
#include "platform/linux/tray_menu.h"

#include <libdbusmenu-glib/client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillmere::platform {
namespace {

using window_protocol::MenuRow;
using window_protocol::WindowKey;

// "CmdOrCtrl+O" and the like, as a key and modifiers for a window to act on.
// The command key of a Mac is Control here. Key names are X keysym names, as
// toolkits write them.
std::optional<WindowKey> parse_accelerator(const std::string& text) {
  // Splits at each plus sign: the last part is the key and those before it are modifiers, so
  // "CmdOrCtrl+Shift+O" gives Control and Shift with the keysym of a small o. An empty text gives
  // no parts and fails. The plus key has to be written by its name, as in "Ctrl+plus", since a
  // plus sign itself would leave an empty part.
  gchar** parts = g_strsplit(text.c_str(), "+", -1);
  const guint n = g_strv_length(parts);
  WindowKey key;
  bool ok = n > 0;
  // Written as i + 1 < n because n is unsigned: n - 1 would wrap round for an empty text.
  for (guint i = 0; ok && i + 1 < n; ++i) {
    gchar* m = g_ascii_strdown(parts[i], -1);
    const std::string name = m;
    g_free(m);
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control") {
      key.modifiers |= WindowKey::Control;
    } else if (name == "shift") {
      key.modifiers |= WindowKey::Shift;
    } else if (name == "alt" || name == "option") {
      key.modifiers |= WindowKey::Alt;
    } else if (name == "super" || name == "cmd" || name == "command" || name == "meta") {
      key.modifiers |= WindowKey::Super;
    } else {
      ok = false;
    }
  }
  if (ok) {
    const char* k = parts[n - 1];
    xkb_keysym_t sym = XKB_KEY_NoSymbol;
    if (k[0] != '\0' && k[1] == '\0') {
      // A single character is that character's key, lower case as on the keyboard.
      sym = xkb_utf32_to_keysym(static_cast<uint32_t>(g_ascii_tolower(k[0])));
    } else if (k[0] != '\0') {
      // Without flags the lookup is case-sensitive: "Return" is found, "return" is not.
      sym = xkb_keysym_from_name(k, XKB_KEYSYM_NO_FLAGS);
    }
    ok = sym != XKB_KEY_NoSymbol && sym != XKB_KEY_VoidSymbol;
    key.keysym = sym;
  }
  // `k` points into `parts`, so they are freed only once the key has been looked up.
  g_strfreev(parts);
  if (!ok) return std::nullopt;
  return key;
}

// A dbusmenu label reads an underscore as the mark of an access key; the
// program's texts are plain text, so each one is doubled.
std::string plain_label(const std::string& text) {
  // For example, "my_file" becomes "my__file", which a panel shows as "my_file". Windows get the
  // text as it was, from Item::text.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Writes only the node's side of the state; callers set Item::checked as well, which rows() and
// item_checked() read.
void set_toggle_state(DbusmenuMenuitem* node, bool checked) {
  dbusmenu_menuitem_property_set_int(
      node, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
      checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

}  // namespace

// One item's record. It is held by unique_ptr because its address is the data of the node's signal
// handler and must not move when `items_` grows. It owns one reference to `node`, which clear()
// gives back.
struct TrayMenu::Item {
  TrayMenu* menu = nullptr;
  DbusmenuMenuitem* node = nullptr;
  std::string id;
  uint32_t index = 0;  // its place in `items_`: its id in the windows' menus and keys
  std::string text;
  MenuItemKind kind = MenuItemKind::Text;
  bool enabled = true;
  bool checked = false;
  bool in_menu = false;
  std::optional<WindowKey> key;  // its accelerator, without an action
  gulong activated_handler = 0;

  static void on_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* item = static_cast<Item*>(data);
    item->menu->choose(*item);
  }
};

TrayMenu::TrayMenu(TrayMenuHooks hooks) : hooks_(std::move(hooks)) {}

TrayMenu::~TrayMenu() {
  clear();
}

// Null for an index outside `items_`, which the public methods turn into an error.
TrayMenu::Item* TrayMenu::item_at(MenuItem item) const {
  if (item.index < 0 || item.index >= static_cast<int>(items_.size())) return nullptr;
  return items_[item.index].get();
}

void TrayMenu::choose(Item& item) {
  // A panel may send a click for a disabled item anyway.
  if (!hooks_.accepting() || !item.enabled || item.kind == MenuItemKind::Separator) return;
  if (item.kind == MenuItemKind::Check) {
    // The new state is in the record, the node and the windows before the receiver is called, so a
    // receiver that asks item_checked() gets the value after the click.
    item.checked = !item.checked;
    set_toggle_state(item.node, item.checked);
    changed(item);
  }
  if (on_chosen_) on_chosen_(item.id);
}

std::vector<WindowKey> TrayMenu::keys() const {
  std::vector<WindowKey> keys;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i]->key) continue;
    WindowKey key = *items_[i]->key;
    // The id is the place in `items_`, not in the returned list: if only the third item has an
    // accelerator, the list holds one key with id 2. Disabled items are listed too, as choose()
    // turns them away.
    key.id = static_cast<uint32_t>(i);
    keys.push_back(key);
  }
  return keys;
}

void TrayMenu::key_pressed(uint32_t id) {
  // The id comes from a window, so it is checked before it is used as an index.
  if (id >= items_.size() || !items_[id]->key) return;
  choose(*items_[id]);
}

std::vector<MenuRow> TrayMenu::rows() const {
  std::vector<MenuRow> rows;
  if (tray_menu_ < 0) return rows;
  for (uint32_t index : menu_items_[tray_menu_]) {
    const Item& item = *items_[index];
    MenuRow row;
    row.id = index;
    row.kind = item.kind == MenuItemKind::Separator ? MenuRow::Separator
               : item.kind == MenuItemKind::Check   ? MenuRow::Check
                                                    : MenuRow::Text;
    row.text = item.text;
    row.enabled = item.enabled;
    row.checked = item.checked;
    rows.push_back(std::move(row));
  }
  return rows;
}

void TrayMenu::row_chosen(uint32_t id) {
  if (tray_menu_ < 0) return;
  const std::vector<uint32_t>& rows = menu_items_[tray_menu_];
  // With items 1 and 3 in the tray's menu, id 2 is ignored even though that item exists. The match
  // also shows that the id is a valid index into `items_`.
  if (std::find(rows.begin(), rows.end(), id) == rows.end()) return;
  // A check row chosen is sent back to every window by choose(); one that
  // is not chosen stays as the window put it back.
  choose(*items_[id]);
}

void TrayMenu::changed(const Item& item) {
  if (item.kind == MenuItemKind::Separator) return;
  hooks_.row_changed(MenuRow{item.index, MenuRow::Text, item.text, item.enabled, item.checked});
}

void TrayMenu::clear() {
  on_chosen_ = nullptr;
  tray_menu_ = -1;
  for (auto& item : items_) {
    // A node may outlive its record if someone else still holds a reference, so the handler, whose
    // data is the record, is disconnected first. Separators have no handler and keep 0.
    if (item->activated_handler != 0) {
      g_signal_handler_disconnect(item->node, item->activated_handler);
    }
  }
  for (DbusmenuMenuitem* root : menus_) g_object_unref(root);
  menus_.clear();
  menu_items_.clear();
  for (auto& item : items_) g_object_unref(item->node);
  items_.clear();
}

// The pointer is borrowed: no reference is added, and the one held here goes in clear().
DbusmenuMenuitem* TrayMenu::root(Menu menu) const {
  if (menu.index < 0 || menu.index >= static_cast<int>(menus_.size())) return nullptr;
  return menus_[menu.index];
}

void TrayMenu::show_in_tray(Menu menu, std::function<void(const std::string& id)> on_chosen) {
  // The menu must come from create_menu, since its index is used in `menu_items_` by rows() and
  // row_chosen(); a negative one means no tray menu.
  tray_menu_ = menu.index;
  on_chosen_ = std::move(on_chosen);
}

Result<MenuItem> TrayMenu::create_item(const MenuItemSpec& spec) {
  std::optional<WindowKey> key;
  // Parsed before anything is made, so a bad accelerator leaves no item behind. One given for a
  // separator is ignored.
  if (!spec.accelerator.empty() && spec.kind != MenuItemKind::Separator) {
    key = parse_accelerator(spec.accelerator);
    if (!key) {
      return Result<MenuItem>::failure("unknown accelerator \"" + spec.accelerator + "\"");
    }
  }

  auto item = std::make_unique<Item>();
  item->menu = this;
  item->node = dbusmenu_menuitem_new();
  item->id = spec.id;
  // The size before the item is added is the place it will take: with three items there, the new
  // one gets 3, the same number as the handle returned below.
  item->index = static_cast<uint32_t>(items_.size());
  item->text = spec.text;
  item->kind = spec.kind;
  item->enabled = spec.enabled;
  DbusmenuMenuitem* node = item->node;
  switch (spec.kind) {
    case MenuItemKind::Separator:
      dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
      break;
    case MenuItemKind::Check:
      dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                     DBUSMENU_MENUITEM_TOGGLE_CHECK);
      item->checked = spec.checked;
      set_toggle_state(node, spec.checked);
      // A check item needs a label as well.
      [[fallthrough]];
    case MenuItemKind::Text:
      dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_LABEL,
                                     plain_label(spec.text).c_str());
      break;
  }
  if (spec.kind != MenuItemKind::Separator) {
    dbusmenu_menuitem_property_set_bool(node, DBUSMENU_MENUITEM_PROP_ENABLED, spec.enabled);
    item->activated_handler = g_signal_connect(node, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                               G_CALLBACK(Item::on_activated), item.get());
  }
  // A tray menu's key does nothing on a Linux panel, so the menu shows none;
  // the item's window acts on it.
  item->key = key;
  items_.push_back(std::move(item));
  return MenuItem{static_cast<int>(items_.size()) - 1};
}

Result<Menu> TrayMenu::create_menu(const std::vector<MenuItem>& list) {
  // The whole list is checked before any node is attached, so a failure leaves every item free for
  // another menu.
  for (size_t i = 0; i < list.size(); ++i) {
    Item* item = item_at(list[i]);
    if (item == nullptr) return Result<Menu>::failure("no such menu item");
    bool repeated = false;
    // `in_menu` is set only in the second loop, so an item listed twice in this call has to be
    // found by comparing it with those before it.
    for (size_t j = 0; j < i; ++j) repeated = repeated || list[j] == list[i];
    if (repeated || item->in_menu) {
      return Result<Menu>::failure("a menu item can be in one menu only");
    }
  }
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  std::vector<uint32_t> indexes;
  for (MenuItem m : list) {
    Item* item = item_at(m);
    dbusmenu_menuitem_child_append(root, item->node);
    item->in_menu = true;
    indexes.push_back(item->index);
  }
  // Both vectors grow together, so one index finds a menu's root and its items.
  menus_.push_back(root);
  menu_items_.push_back(std::move(indexes));
  return Menu{static_cast<int>(menus_.size()) - 1};
}

Status TrayMenu::set_item_text(MenuItem item, const std::string& text) {
  Item* it = item_at(item);
  if (it == nullptr) return "no such menu item";
  if (it->kind == MenuItemKind::Separator) return "a separator has no text";
  dbusmenu_menuitem_property_set(it->node, DBUSMENU_MENUITEM_PROP_LABEL, plain_label(text).c_str());
  // Stored before changed(), which sends the record's text to the windows.
  it->text = text;
  changed(*it);
  return {};
}

Result<bool> TrayMenu::item_checked(MenuItem item) {
  Item* it = item_at(item);
  if (it == nullptr) return Result<bool>::failure("no such menu item");
  if (it->kind != MenuItemKind::Check) return Result<bool>::failure("not a check item");
  return it->checked;
}

Status TrayMenu::set_item_checked(MenuItem item, bool checked) {
  Item* it = item_at(item);
  if (it == nullptr) return "no such menu item";
  if (it->kind != MenuItemKind::Check) return "not a check item";
  // Unlike choose(), this does not call the receiver: the program hears only of choices made by
  // the user, while panel and windows still get the new state.
  it->checked = checked;
  set_toggle_state(it->node, checked);
  changed(*it);
  return {};
}

}  // namespace quillmere::platform
