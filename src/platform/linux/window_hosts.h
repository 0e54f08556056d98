// The shell's windows: one WindowHost for each window program, by label,
// those whose window has gone until their program is collected, and the
// page panels they show. The lifecycle hears of a window's end through the
// hook. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/window_host.h"
#include "platform/objc/appkit.h"

namespace quillmere::platform {

struct WindowHostsHooks {
  // Whatever the window program's keys and rows choose goes to the menu.
  std::function<void(uint32_t id)> key_pressed;
  std::function<void(uint32_t id)> row_chosen;
  // A window has gone, once: its label, how, and whether it was being
  // shown on request and never answered since.
  std::function<void(const std::string& label, WindowEnd how, bool open_pending)> window_gone;
};

class WindowHosts {
 public:
  WindowHosts(WindowProgram program, WindowHostsHooks hooks);
  ~WindowHosts();
  WindowHosts(const WindowHosts&) = delete;
  WindowHosts& operator=(const WindowHosts&) = delete;

  Status create(WindowSpec spec, window_protocol::CreateRequest request);
  WindowHost* find(const std::string& label) const;
  bool empty() const { return by_label_.empty(); }
  bool any_focused() const;
  void row_changed(const window_protocol::MenuRow& row);
  // The window whose page asks, else any window there is, shows the alert.
  objc::NSModalResponse present_alert(objc::NSAlert& alert);
  void activate();
  // Ends every open panel as if no button had ended it.
  void close_panels();
  // Stops every window program: the loop is ending.
  void destroy();

 private:
  void ended(WindowHost& host, WindowEnd how);
  void collected(WindowHost& host);

  WindowProgram program_;
  WindowHostsHooks hooks_;
  // Shared with the callbacks that run for a host, which may see it go.
  std::map<std::string, std::shared_ptr<WindowHost>> by_label_;
  // Window programs whose window has gone, until they are collected.
  std::vector<std::shared_ptr<WindowHost>> ending_;
  // The hosts whose page waits for a panel, innermost last.
  std::vector<WindowHost*> asking_;
};

}  // namespace quillmere::platform
