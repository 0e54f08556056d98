/*
 * Keeps menus, windows and the tray icon as plain records that tests read back, behind a loop
 * driven by hand. wake_main sets woken_ and signals cv_, run_until sleeps on it, and pump drains
 * the queued tasks on the calling thread. Most _impl methods act on the records at once; the web
 * view callback and an exit request are posted as tasks instead. mutex_ guards woken_, the exit
 * requests and the exit code, while the records have no lock and rely on main-thread use.
 */
#include "platform/memory/memory_shell.h"

namespace quillmere::platform {

MemoryShell::MemoryShell() = default;

MemoryShell::~MemoryShell() {
  // Close while mutex_, cv_ and the records still exist: queued tasks capture this, and must be
  // gone before the members are.
  close_loop();
}

void MemoryShell::wake_main() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

void MemoryShell::pump() {
  {
    std::lock_guard lock(mutex_);
    // Clear before draining: a wake during the drain sets it again and the next wait returns at
    // once. Clearing afterwards could erase that wake.
    woken_ = false;
  }
  // One drain stops at the tasks queued when it began, and no wake follows for the rest, so go on
  // until none are left.
  while (queue().drain()) {
  }
}

bool MemoryShell::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    // Checked before the deadline, so a zero timeout still gives one pump and one check; the lock
    // is not held, so pred may call exit_code().
    if (pred()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake for new tasks, and at least every few milliseconds to re-check pred.
    cv_.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
        [&] { return woken_; });
  }
}

void MemoryShell::close_loop() {
  queue().close();
}

void MemoryShell::set_event_handler(std::function<void(const RunEvent&)> handler) {
  handler_ = std::move(handler);
}

bool MemoryShell::fire(RunEvent event) {
  bool prevent = false;
  // The answer lives in this stack frame, so the handler must set it before returning and not keep
  // the pointer. With no handler it stays false and the exit goes ahead.
  if (auto* req = std::get_if<ExitRequestedEvent>(&event)) req->prevent = &prevent;
  if (handler_) handler_(event);
  return prevent;
}

void MemoryShell::choose_menu_item(const std::string& id) {
  auto* item = find_item(id);
  if (item == nullptr || !item->spec.enabled) return;
  if (item->spec.kind == MenuItemKind::Check) {
    const_cast<Item*>(item)->spec.checked = !item->spec.checked;
  }
  if (tray_icon && tray_icon->on_menu_event) tray_icon->on_menu_event(id);
}

void MemoryShell::close_window(const std::string& label) {
  // Erase first, so a handler that looks in windows finds it gone; an unknown label fires nothing.
  if (windows.erase(label) == 0) return;
  fire(WindowDestroyedEvent{label});
}

// Gives the first match when ids repeat. The pointer goes into items, so creating another item may
// leave it dangling.
const MemoryShell::Item* MemoryShell::find_item(const std::string& id) const {
  for (const auto& item : items) {
    if (item.spec.kind != MenuItemKind::Separator && item.spec.id == id) return &item;
  }
  return nullptr;
}

Result<MenuItem> MemoryShell::create_item_impl(const MenuItemSpec& spec) {
  items.push_back({spec});
  if (spec.kind == MenuItemKind::Separator) {
    // The size already counts this item: a separator added third is named separator-3 while its
    // handle has index 2.
    items.back().spec.id = "separator-" + std::to_string(items.size());
  }
  return MenuItem{static_cast<int>(items.size()) - 1};
}

Result<Menu> MemoryShell::create_menu_impl(const std::vector<MenuItem>& list) {
  menus.push_back(list);
  return Menu{static_cast<int>(menus.size()) - 1};
}

Status MemoryShell::set_item_text_impl(MenuItem item, const std::string& text) {
  if (item.index < 0 || item.index >= static_cast<int>(items.size())) return "no such item";
  items[item.index].spec.text = text;
  return {};
}

Result<bool> MemoryShell::item_checked_impl(MenuItem item) {
  if (item.index < 0 || item.index >= static_cast<int>(items.size())) {
    return Result<bool>::failure("no such item");
  }
  return items[item.index].spec.checked;
}

Status MemoryShell::set_item_checked_impl(MenuItem item, bool checked) {
  if (item.index < 0 || item.index >= static_cast<int>(items.size())) return "no such item";
  items[item.index].spec.checked = checked;
  return {};
}

Status MemoryShell::create_tray_icon_impl(TrayIconSpec spec) {
  if (tray_icon_result) {
    if (Status st = tray_icon_result(spec); !st.ok()) return st;
  }
  tray_icon = std::move(spec);
  return {};
}

Status MemoryShell::set_tray_tooltip_impl(const std::string& text) {
  if (!tray_icon) return "no status-bar icon";
  tray_icon->tooltip = text;
  tooltip_changes.push_back(text);
  return {};
}

bool MemoryShell::has_window_impl(const std::string& label) {
  return windows.count(label) != 0;
}

Status MemoryShell::create_window_impl(WindowSpec spec) {
  if (window_creation_result) {
    if (Status st = window_creation_result(spec); !st.ok()) return st;
  }
  if (windows.count(spec.label) != 0) return "a window with this label exists";
  Window w;
  w.webview = make_webview ? make_webview(spec.label) : nullptr;
  std::string label = spec.label;
  w.spec = std::move(spec);
  windows[label] = std::move(w);
  ++windows_created;
  return {};
}

Status MemoryShell::unminimize_window_impl(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return "no such window";
  it->second.minimized = false;
  return {};
}

Status MemoryShell::show_window_impl(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return "no such window";
  it->second.visible = true;
  return {};
}

// Succeeds for a hidden or minimised window too, with nothing changed; focus_count tells a test
// whether the focus took effect.
Status MemoryShell::focus_window_impl(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return "no such window";
  // Focusing does something only for a window that is neither minimised nor hidden.
  if (!it->second.minimized && it->second.visible) {
    ++it->second.focus_count;
    it->second.focused = true;
  }
  return {};
}

Status MemoryShell::with_webview_impl(const std::string& label,
                                      std::function<void(NativeWebView)> callback) {
  if (windows.count(label) == 0) return "no such window";
  bool posted = post([this, label, cb = std::move(callback)] {
    // Look the window up again: it may have been closed since the post, and the callback is then
    // dropped without an error.
    auto it = windows.find(label);
    if (it != windows.end()) cb(it->second.webview);
  });
  if (!posted) return kLoopEnded;
  return {};
}

Status MemoryShell::load_window_url_impl(const std::string& label, const std::string& url) {
  auto it = windows.find(label);
  if (it == windows.end()) return "no such window";
  it->second.spec.url = url;
  it->second.loaded_urls.push_back(url);
  return {};
}

Result<bool> MemoryShell::any_window_focused_impl() {
  for (const auto& [label, window] : windows) {
    if (window.focused) return true;
  }
  return false;
}

Status MemoryShell::set_activation_policy_impl(ActivationPolicy policy) {
  policy_changes.push_back(policy);
  return {};
}

std::vector<int> MemoryShell::exit_requests() {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

std::optional<int> MemoryShell::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void MemoryShell::request_exit_impl(int code) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler decides, so prevented requests are listed too.
    exit_requests_.push_back(code);
  }
  bool posted = post([this, code] {
    // An exit already settled is not announced twice. exit_code() locks mutex_, which is not
    // recursive, so the task must not hold it here.
    if (exit_code()) return;
    if (fire(ExitRequestedEvent{code, nullptr})) return;
    fire(ExitEvent{});
    {
      std::lock_guard lock(mutex_);
      // Store the code before closing: a request whose post fails because of that close finds it
      // set and leaves it alone.
      exit_code_ = code;
    }
    close_loop();
  });
  // The loop is gone: the clean-up runs and the process would end at once.
  std::lock_guard lock(mutex_);
  if (!posted && !exit_code_) exit_code_ = code;
}

}  // namespace quillmere::platform
