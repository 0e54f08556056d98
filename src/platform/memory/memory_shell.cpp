#include "platform/memory/memory_shell.h"

namespace quillmere::platform {

MemoryShell::MemoryShell() : main_thread_(std::this_thread::get_id()) {}

MemoryShell::~MemoryShell() {
  close_loop();
}

bool MemoryShell::post(Task task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back({std::move(task), nullptr});
  cv_.notify_all();
  return true;
}

bool MemoryShell::run_on_main(Task task) {
  if (on_main_thread()) {
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back({std::move(task), done});
    cv_.notify_all();
  }
  return result.get();
}

bool MemoryShell::on_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

void MemoryShell::pump() {
  for (;;) {
    Queued q;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      q = std::move(queue_.front());
      queue_.pop_front();
    }
    q.task();
    if (q.done) q.done->set_value(true);
  }
}

bool MemoryShell::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (pred()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake for new tasks, and at least every few milliseconds to re-check pred.
    cv_.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
        [&] { return !queue_.empty(); });
  }
}

void MemoryShell::close_loop() {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (auto& q : dropped) {
    if (q.done) q.done->set_value(false);
  }
}

void MemoryShell::set_event_handler(std::function<void(const RunEvent&)> handler) {
  handler_ = std::move(handler);
}

bool MemoryShell::fire(RunEvent event) {
  bool prevent = false;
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
  if (windows.erase(label) == 0) return;
  fire(WindowDestroyedEvent{label});
}

const MemoryShell::Item* MemoryShell::find_item(const std::string& id) const {
  for (const auto& item : items) {
    if (item.spec.kind != MenuItemKind::Separator && item.spec.id == id) return &item;
  }
  return nullptr;
}

Status MemoryShell::on_main(const std::function<Status()>& op) {
  Status result = "the event loop has ended";
  if (!run_on_main([&] { result = op(); })) return "the event loop has ended";
  return result;
}

Result<MenuItem> MemoryShell::create_item(const MenuItemSpec& spec) {
  items.push_back({spec});
  if (spec.kind == MenuItemKind::Separator) {
    items.back().spec.id = "separator-" + std::to_string(items.size());
  }
  return MenuItem{static_cast<int>(items.size()) - 1};
}

Result<Menu> MemoryShell::create_menu(const std::vector<MenuItem>& list) {
  menus.push_back(list);
  return Menu{static_cast<int>(menus.size()) - 1};
}

Status MemoryShell::set_item_text(MenuItem item, const std::string& text) {
  return on_main([&]() -> Status {
    if (item.index < 0 || item.index >= static_cast<int>(items.size())) return "no such item";
    items[item.index].spec.text = text;
    return {};
  });
}

Result<bool> MemoryShell::item_checked(MenuItem item) {
  bool checked = false;
  Status st = on_main([&]() -> Status {
    if (item.index < 0 || item.index >= static_cast<int>(items.size())) return "no such item";
    checked = items[item.index].spec.checked;
    return {};
  });
  if (!st.ok()) return Result<bool>::failure(st.error());
  return checked;
}

Status MemoryShell::set_item_checked(MenuItem item, bool checked) {
  return on_main([&]() -> Status {
    if (item.index < 0 || item.index >= static_cast<int>(items.size())) return "no such item";
    items[item.index].spec.checked = checked;
    return {};
  });
}

Status MemoryShell::create_tray_icon(TrayIconSpec spec) {
  if (tray_icon_result) {
    if (Status st = tray_icon_result(spec); !st.ok()) return st;
  }
  tray_icon = std::move(spec);
  return {};
}

bool MemoryShell::has_window(const std::string& label) {
  return windows.count(label) != 0;
}

Status MemoryShell::create_window(WindowSpec spec) {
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

Status MemoryShell::unminimize_window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return "no such window";
  it->second.minimized = false;
  return {};
}

Status MemoryShell::show_window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return "no such window";
  it->second.visible = true;
  return {};
}

Status MemoryShell::focus_window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return "no such window";
  // Focusing does something only for a window that is neither minimised nor hidden.
  if (!it->second.minimized && it->second.visible) ++it->second.focus_count;
  return {};
}

Status MemoryShell::with_webview(const std::string& label,
                                 std::function<void(NativeWebView)> callback) {
  if (windows.count(label) == 0) return "no such window";
  bool posted = post([this, label, cb = std::move(callback)] {
    auto it = windows.find(label);
    if (it != windows.end()) cb(it->second.webview);
  });
  if (!posted) return "the event loop has ended";
  return {};
}

Status MemoryShell::set_activation_policy(ActivationPolicy policy) {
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

void MemoryShell::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
  }
  bool posted = post([this, code] {
    if (exit_code()) return;
    if (fire(ExitRequestedEvent{code, nullptr})) return;
    fire(ExitEvent{});
    {
      std::lock_guard lock(mutex_);
      exit_code_ = code;
    }
    close_loop();
  });
  // The loop is gone: the clean-up runs and the process would end at once.
  std::lock_guard lock(mutex_);
  if (!posted && !exit_code_) exit_code_ = code;
}

}  // namespace quillmere::platform
