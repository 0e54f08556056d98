/*
 * Keeps window hosts by label while their windows exist, then holds each one whose program is
 * still running until that program is collected. Hosts report back through the hooks wired in
 * create(), which capture this object. A stack of hosts whose pages wait for a panel decides which
 * window shows an alert.
 */
#include "platform/linux/window_hosts.h"

#include <algorithm>

#include "platform/linux/alert_panels.h"

namespace quillmere::platform {

WindowHosts::WindowHosts(WindowProgram program, WindowHostsHooks hooks)
    : program_(std::move(program)), hooks_(std::move(hooks)) {}

WindowHosts::~WindowHosts() {
  destroy();
}

Status WindowHosts::create(WindowSpec spec, window_protocol::CreateRequest request) {
  if (spec.label.empty()) return "a window needs a label";
  if (by_label_.count(spec.label) != 0) {
    return "a window labelled \"" + spec.label + "\" exists already";
  }
  WindowHostHooks hooks;
  hooks.key_pressed = hooks_.key_pressed;
  hooks.row_chosen = hooks_.row_chosen;
  hooks.ended = [this](WindowHost& h, WindowEnd how) { ended(h, how); };
  hooks.collected = [this](WindowHost& h) { collected(h); };
  hooks.asking = [this](WindowHost& h, bool asks) {
    // Panel waits nest, the inner one ending first, so the last entry is the one that finishes.
    if (asks) {
      asking_.push_back(&h);
    } else {
      asking_.pop_back();
    }
  };
  const std::string label = spec.label;
  auto host = WindowHost::start(program_, std::move(spec), std::move(request), std::move(hooks));
  if (!host.ok()) return host.error();
  // What came before the window was made may have ended it already.
  if (!(*host)->gone()) by_label_[label] = std::move(*host);
  return {};
}

WindowHost* WindowHosts::find(const std::string& label) const {
  auto it = by_label_.find(label);
  return it != by_label_.end() ? it->second.get() : nullptr;
}

bool WindowHosts::any_focused() const {
  return std::any_of(by_label_.begin(), by_label_.end(),
                     [](const auto& entry) { return entry.second->focused(); });
}

void WindowHosts::row_changed(const window_protocol::MenuRow& row) {
  for (auto& [label, h] : by_label_) h->row_changed(row);
}

void WindowHosts::ended(WindowHost& h, WindowEnd how) {
  // Erasing the map entry drops its ownership while h is still used below.
  std::shared_ptr<WindowHost> keep = h.shared_from_this();
  // A window closed and later lost comes here twice: the second end() still drops the channel but
  // returns false, so window_gone is called once.
  if (!h.end(how)) return;
  by_label_.erase(h.label());
  if (!h.watch_exit()) ending_.push_back(keep);
  hooks_.window_gone(h.label(), how, h.open_pending());
}

void WindowHosts::collected(WindowHost& h) {
  std::erase_if(ending_, [&h](const std::shared_ptr<WindowHost>& e) { return e.get() == &h; });
}

objc::NSModalResponse WindowHosts::present_alert(objc::NSAlert& alert) {
  // With no page asking, label order decides: of "main" and "about", "about" shows the alert.
  WindowHost* h = !asking_.empty()     ? asking_.back()
                  : !by_label_.empty() ? by_label_.begin()->second.get()
                                       : nullptr;
  if (h == nullptr || h->gone()) return objc::NSModalResponseAbort;
  return apply_panel_answer(alert, h->run_panel(panel_request(alert)));
}

void WindowHosts::activate() {
  for (auto& [label, h] : by_label_) h->activate();
}

void WindowHosts::close_panels() {
  for (auto& [label, h] : by_label_) h->close_panels();
}

void WindowHosts::destroy() {
  // Both lists are emptied before any host is stopped, so a second call, as from the destructor,
  // finds nothing to do.
  std::vector<std::shared_ptr<WindowHost>> all = std::move(ending_);
  ending_.clear();
  for (auto& [label, h] : by_label_) all.push_back(h);
  by_label_.clear();
  for (auto& h : all) h->destroy();
}

}  // namespace quillmere::platform
