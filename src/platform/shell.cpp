/*
 * Guards every backend call with the thread rule. Main-thread-only operations test the calling
 * thread first and return a failure without touching the backend, while the others go through
 * on_main, which blocks the caller until the main thread has produced the result. Either way the
 * matching _impl does the work and its own result, success or failure, is handed back unchanged.
 */
#include "platform/shell.h"

#include <type_traits>

namespace quillmere::platform {

namespace {

// Carries an any-thread call to the main thread, where the backend runs it.
template <class R, class Op>
R on_main(Shell& shell, Op op) {
  // Starts empty because Result has no default constructor; only the task fills it.
  std::optional<R> result;
  // Capturing by reference is sound because this call returns only once the task has run or can no
  // longer run. False means it did not run, so result is still empty.
  if (!shell.run_on_main([&] { result.emplace(op()); })) {
    if constexpr (std::is_same_v<R, Status>) {
      return Status(kLoopEnded);
    } else {
      // Returning the bare text would compile for Result<bool>, but the pointer would convert to
      // true and the failure would read as a success.
      return R::failure(kLoopEnded);
    }
  }
  return std::move(*result);
}

}  // namespace

Result<MenuItem> Shell::create_item(const MenuItemSpec& spec) {
  if (!on_main_thread()) return Result<MenuItem>::failure(kNotMainThread);
  return create_item_impl(spec);
}

Result<Menu> Shell::create_menu(const std::vector<MenuItem>& items) {
  if (!on_main_thread()) return Result<Menu>::failure(kNotMainThread);
  return create_menu_impl(items);
}

Status Shell::set_item_text(MenuItem item, const std::string& text) {
  return on_main<Status>(*this, [&] { return set_item_text_impl(item, text); });
}

Result<bool> Shell::item_checked(MenuItem item) {
  return on_main<Result<bool>>(*this, [&] { return item_checked_impl(item); });
}

Status Shell::set_item_checked(MenuItem item, bool checked) {
  return on_main<Status>(*this, [&] { return set_item_checked_impl(item, checked); });
}

Status Shell::create_tray_icon(TrayIconSpec spec) {
  if (!on_main_thread()) return kNotMainThread;
  return create_tray_icon_impl(std::move(spec));
}

Status Shell::set_tray_tooltip(const std::string& text) {
  return on_main<Status>(*this, [&] { return set_tray_tooltip_impl(text); });
}

// False can also mean the wrong thread, so it does not prove that the window is missing.
bool Shell::has_window(const std::string& label) {
  return on_main_thread() && has_window_impl(label);
}

Status Shell::create_window(WindowSpec spec) {
  if (!on_main_thread()) return kNotMainThread;
  return create_window_impl(std::move(spec));
}

Status Shell::unminimize_window(const std::string& label) {
  if (!on_main_thread()) return kNotMainThread;
  return unminimize_window_impl(label);
}

Status Shell::show_window(const std::string& label) {
  if (!on_main_thread()) return kNotMainThread;
  return show_window_impl(label);
}

Status Shell::focus_window(const std::string& label) {
  if (!on_main_thread()) return kNotMainThread;
  return focus_window_impl(label);
}

// The callback runs after this returns, so whatever it captures must live until then.
Status Shell::with_webview(const std::string& label, std::function<void(NativeWebView)> callback) {
  if (!on_main_thread()) return kNotMainThread;
  return with_webview_impl(label, std::move(callback));
}

Status Shell::load_window_url(const std::string& label, const std::string& url) {
  if (!on_main_thread()) return kNotMainThread;
  return load_window_url_impl(label, url);
}

Result<bool> Shell::any_window_focused() {
  return on_main<Result<bool>>(*this, [&] { return any_window_focused_impl(); });
}

Status Shell::set_activation_policy(ActivationPolicy policy) {
  if (!on_main_thread()) return kNotMainThread;
  return set_activation_policy_impl(policy);
}

}  // namespace quillmere::platform
