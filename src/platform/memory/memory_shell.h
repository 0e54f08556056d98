// The in-process shell for tests. It runs a real event loop on the thread that
// made it (the test's "main" thread), so the threading contracts hold: a
// worker's set_item_text waits until the main thread has carried it out. Tests
// fire menu and lifecycle events, script failures, and read back what was built.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace quillmere::platform {

class MemoryShell : public Shell {
 public:
  struct Item {
    MenuItemSpec spec;
  };
  struct Window {
    WindowSpec spec;
    bool minimized = false;
    bool visible = true;
    int focus_count = 0;
    // Given by a focus that does something; a test takes it away.
    bool focused = false;
    // Every address loaded since creation, in order.
    std::vector<std::string> loaded_urls;
    NativeWebView webview = nullptr;
  };

  MemoryShell();
  ~MemoryShell() override;

  // --- the loop (call these from the main thread) ---
  // Runs queued tasks until pred() holds or the timeout passes; true when it holds.
  bool run_until(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs what is queued now (and what that queues).
  void pump();
  // The loop is gone: later posts fail and waiting callers are released.
  void close_loop();

  // --- lifecycle ---
  void set_event_handler(std::function<void(const RunEvent&)> handler);
  // Delivers an event to the handler on the main thread; returns whether an
  // exit request was prevented.
  bool fire(RunEvent event);
  // The user chose a menu item: check items flip first, then the receiver runs.
  void choose_menu_item(const std::string& id);
  // The user closed a window: it goes away and the destroyed event follows.
  void close_window(const std::string& label);

  // --- scripted answers ---
  std::function<Status(const WindowSpec&)> window_creation_result;
  std::function<Status(const TrayIconSpec&)> tray_icon_result;
  // The native web view handed to with_webview callbacks for new windows.
  std::function<NativeWebView(const std::string& label)> make_webview;

  // --- what was built (read on the main thread, or after the loop is idle) ---
  std::vector<Item> items;
  std::vector<std::vector<MenuItem>> menus;
  std::optional<TrayIconSpec> tray_icon;
  std::vector<std::string> tooltip_changes;  // each text set after the icon was made
  std::map<std::string, Window> windows;
  int windows_created = 0;
  std::vector<ActivationPolicy> policy_changes;
  // Any thread may ask to exit; these read what happened under the lock.
  std::vector<int> exit_requests();
  std::optional<int> exit_code();  // set when the loop has ended
  const Item* find_item(const std::string& id) const;

 protected:
  void wake_main() override;
  Result<MenuItem> create_item_impl(const MenuItemSpec& spec) override;
  Result<Menu> create_menu_impl(const std::vector<MenuItem>& items) override;
  Status set_item_text_impl(MenuItem item, const std::string& text) override;
  Result<bool> item_checked_impl(MenuItem item) override;
  Status set_item_checked_impl(MenuItem item, bool checked) override;
  Status create_tray_icon_impl(TrayIconSpec spec) override;
  Status set_tray_tooltip_impl(const std::string& text) override;
  bool has_window_impl(const std::string& label) override;
  Status create_window_impl(WindowSpec spec) override;
  Status unminimize_window_impl(const std::string& label) override;
  Status show_window_impl(const std::string& label) override;
  Status focus_window_impl(const std::string& label) override;
  Status with_webview_impl(const std::string& label,
                           std::function<void(NativeWebView)> callback) override;
  Status load_window_url_impl(const std::string& label, const std::string& url) override;
  Result<bool> any_window_focused_impl() override;
  Status set_activation_policy_impl(ActivationPolicy policy) override;
  void request_exit_impl(int code) override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;  // tasks arrived since the loop last drained
  std::function<void(const RunEvent&)> handler_;
  std::vector<int> exit_requests_;
  std::optional<int> exit_code_;
};

}  // namespace quillmere::platform
