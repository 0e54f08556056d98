// The menus as com.canonical.dbusmenu items (libdbusmenu-glib): what a
// desktop panel reads and clicks over D-Bus, with no toolkit in this process.
#include <libdbusmenu-glib/client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/shell_state.h"

namespace quillmere::platform {
namespace {

using Impl = ShellState;

// "CmdOrCtrl+O" and the like, as a key and modifiers for a window to act on.
// The command key of a Mac is Control here. Key names are X keysym names, as
// toolkits write them.
std::optional<WindowKey> parse_accelerator(const std::string& text) {
  gchar** parts = g_strsplit(text.c_str(), "+", -1);
  const guint n = g_strv_length(parts);
  WindowKey key;
  bool ok = n > 0;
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
      sym = xkb_keysym_from_name(k, XKB_KEYSYM_NO_FLAGS);
    }
    ok = sym != XKB_KEY_NoSymbol && sym != XKB_KEY_VoidSymbol;
    key.keysym = sym;
  }
  g_strfreev(parts);
  if (!ok) return std::nullopt;
  return key;
}

// A dbusmenu label reads an underscore as the mark of an access key; the
// program's texts are plain text, so each one is doubled.
std::string plain_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
  auto* item = static_cast<Impl::Item*>(data);
  item->impl->choose(*item);
}

void set_toggle_state(DbusmenuMenuitem* node, bool checked) {
  dbusmenu_menuitem_property_set_int(
      node, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
      checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

}  // namespace

Impl::Item* Impl::item_at(MenuItem item) {
  if (item.index < 0 || item.index >= static_cast<int>(items.size())) return nullptr;
  return items[item.index].get();
}

void Impl::choose(Item& item) {
  // A panel may send a click for a disabled item anyway.
  if (finishing || !item.enabled || item.kind == MenuItemKind::Separator) return;
  if (item.kind == MenuItemKind::Check) {
    item.checked = !item.checked;
    set_toggle_state(item.node, item.checked);
    item_changed(item);
  }
  if (on_menu_event) on_menu_event(item.id);
}

std::vector<WindowKey> Impl::menu_keys() {
  std::vector<WindowKey> keys;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i]->key) continue;
    WindowKey key = *items[i]->key;
    key.id = static_cast<uint32_t>(i);
    keys.push_back(key);
  }
  return keys;
}

void Impl::key_pressed(uint32_t id) {
  if (id >= items.size() || !items[id]->key) return;
  choose(*items[id]);
}

std::vector<MenuRow> Impl::menu_rows() {
  std::vector<MenuRow> rows;
  if (tray_menu < 0) return rows;
  for (uint32_t index : menu_items[tray_menu]) {
    const Item& item = *items[index];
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

void Impl::row_chosen(uint32_t id) {
  if (tray_menu < 0) return;
  const std::vector<uint32_t>& rows = menu_items[tray_menu];
  if (std::find(rows.begin(), rows.end(), id) == rows.end()) return;
  // A check row chosen is sent back to every window by choose(); one that
  // is not chosen stays as the window put it back.
  choose(*items[id]);
}

void Impl::item_changed(const Item& item) {
  if (item.kind == MenuItemKind::Separator) return;
  const window_protocol::Variant body = window_protocol::encode_menu_row(
      MenuRow{item.index, MenuRow::Text, item.text, item.enabled, item.checked});
  for (auto& [label, host] : hosts) (void)host->send(window_protocol::kMenuRow, body);
}

void Impl::destroy_menus() {
  for (auto& item : items) {
    if (item->activated_handler != 0) {
      g_signal_handler_disconnect(item->node, item->activated_handler);
    }
  }
  for (DbusmenuMenuitem* root : menus) g_object_unref(root);
  menus.clear();
  menu_items.clear();
  for (auto& item : items) g_object_unref(item->node);
  items.clear();
}

Result<MenuItem> LinuxShell::create_item_impl(const MenuItemSpec& spec) {
  Impl& d = *impl_;
  std::optional<WindowKey> key;
  if (!spec.accelerator.empty() && spec.kind != MenuItemKind::Separator) {
    key = parse_accelerator(spec.accelerator);
    if (!key) {
      return Result<MenuItem>::failure("unknown accelerator \"" + spec.accelerator + "\"");
    }
  }

  auto item = std::make_unique<Impl::Item>();
  item->impl = &d;
  item->node = dbusmenu_menuitem_new();
  item->id = spec.id;
  item->index = static_cast<uint32_t>(d.items.size());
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
      [[fallthrough]];
    case MenuItemKind::Text:
      dbusmenu_menuitem_property_set(node, DBUSMENU_MENUITEM_PROP_LABEL,
                                     plain_label(spec.text).c_str());
      break;
  }
  if (spec.kind != MenuItemKind::Separator) {
    dbusmenu_menuitem_property_set_bool(node, DBUSMENU_MENUITEM_PROP_ENABLED, spec.enabled);
    item->activated_handler = g_signal_connect(node, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                               G_CALLBACK(on_item_activated), item.get());
  }
  // A tray menu's key does nothing on a Linux panel, so the menu shows none;
  // the item's window acts on it.
  item->key = key;
  d.items.push_back(std::move(item));
  return MenuItem{static_cast<int>(d.items.size()) - 1};
}

Result<Menu> LinuxShell::create_menu_impl(const std::vector<MenuItem>& list) {
  Impl& d = *impl_;
  for (size_t i = 0; i < list.size(); ++i) {
    Impl::Item* item = d.item_at(list[i]);
    if (item == nullptr) return Result<Menu>::failure("no such menu item");
    bool repeated = false;
    for (size_t j = 0; j < i; ++j) repeated = repeated || list[j] == list[i];
    if (repeated || item->in_menu) {
      return Result<Menu>::failure("a menu item can be in one menu only");
    }
  }
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  std::vector<uint32_t> indexes;
  for (MenuItem m : list) {
    Impl::Item* item = d.item_at(m);
    dbusmenu_menuitem_child_append(root, item->node);
    item->in_menu = true;
    indexes.push_back(item->index);
  }
  d.menus.push_back(root);
  d.menu_items.push_back(std::move(indexes));
  return Menu{static_cast<int>(d.menus.size()) - 1};
}

Status LinuxShell::set_item_text_impl(MenuItem item, const std::string& text) {
  Impl::Item* it = impl_->item_at(item);
  if (it == nullptr) return "no such menu item";
  if (it->kind == MenuItemKind::Separator) return "a separator has no text";
  dbusmenu_menuitem_property_set(it->node, DBUSMENU_MENUITEM_PROP_LABEL, plain_label(text).c_str());
  it->text = text;
  impl_->item_changed(*it);
  return {};
}

Result<bool> LinuxShell::item_checked_impl(MenuItem item) {
  Impl::Item* it = impl_->item_at(item);
  if (it == nullptr) return Result<bool>::failure("no such menu item");
  if (it->kind != MenuItemKind::Check) return Result<bool>::failure("not a check item");
  return it->checked;
}

Status LinuxShell::set_item_checked_impl(MenuItem item, bool checked) {
  Impl::Item* it = impl_->item_at(item);
  if (it == nullptr) return "no such menu item";
  if (it->kind != MenuItemKind::Check) return "not a check item";
  it->checked = checked;
  set_toggle_state(it->node, checked);
  impl_->item_changed(*it);
  return {};
}

}  // namespace quillmere::platform
