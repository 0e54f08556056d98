/*
 * Plays the web view's part when a page opens a dialog. Each run function looks up the delegate's
 * method by selector, calls its implementation pointer directly with a completion block, and
 * returns what that block stored in a local variable. A null web view takes the same path as one
 * without a delegate.
 */
#include "platform/objc/webkit.h"

namespace quillmere::objc {

namespace {

Class web_view_class() {
  // Made on first use and shared by every later web view.
  static Class cls = make_class("WKWebView");
  return cls;
}

template <class Fn>
struct Panel {
  id delegate = nullptr;
  SEL sel = nullptr;
  Fn imp = nullptr;
};

// The delegate's method for the selector, typed as Fn; no imp when there is
// no delegate or its class does not answer.
template <class Fn>
Panel<Fn> find_panel(WKWebView* web_view, std::string_view selector) {
  Panel<Fn> panel;
  panel.delegate = web_view ? web_view->UIDelegate() : nullptr;
  panel.sel = sel_registerName(selector);
  if (auto method = class_getInstanceMethod(object_getClass(panel.delegate), panel.sel)) {
    // The cast is unchecked: Fn has to match the signature that the selector's method really has.
    panel.imp = reinterpret_cast<Fn>(method->imp);
  }
  return panel;
}

}  // namespace

WKWebView::WKWebView() : Object(web_view_class()) {}

WKWebView* WKWebView::new_() {
  return new WKWebView();
}

void run_alert_panel(WKWebView* web_view, std::string_view message) {
  auto panel = find_panel<AlertPanelImp>(web_view, kAlertPanelSelector);
  if (!panel.imp) return;
  auto text = NSString::stringWithUTF8String(message);
  auto done = Block<>::make([] {});
  panel.imp(panel.delegate, panel.sel, web_view, text.get(), nullptr, done.get());
}

BOOL run_confirm_panel(WKWebView* web_view, std::string_view message) {
  auto panel = find_panel<ConfirmPanelImp>(web_view, kConfirmPanelSelector);
  if (!panel.imp) return NO;
  BOOL answer = NO;
  auto text = NSString::stringWithUTF8String(message);
  // The block holds a reference to this frame's answer, so it must not run after this function has
  // returned. If it never runs, the answer stays NO.
  auto done = Block<BOOL>::make([&answer](BOOL result) { answer = result; });
  panel.imp(panel.delegate, panel.sel, web_view, text.get(), nullptr, done.get());
  return answer;
}

std::optional<std::string> run_text_input_panel(WKWebView* web_view, std::string_view prompt,
                                                std::optional<std::string_view> default_text) {
  auto panel = find_panel<TextInputPanelImp>(web_view, kTextInputPanelSelector);
  if (!panel.imp) return std::nullopt;
  std::optional<std::string> answer;
  auto text = NSString::stringWithUTF8String(prompt);
  // Stays null for nullopt, so the delegate can tell no default from an empty one.
  Ref<NSString> initial;
  if (default_text) initial = NSString::stringWithUTF8String(*default_text);
  // The string belongs to whoever calls the handler: copy it at once.
  auto done = Block<NSString*>::make([&answer](NSString* result) {
    if (result) {
      // The length counts UTF-8 bytes, not characters ("é" gives 2), and passing it keeps text
      // after an embedded NUL.
      answer = std::string(result->UTF8String(),
                           result->lengthOfBytesUsingEncoding(NSUTF8StringEncoding));
    } else {
      // A nil result means no answer, and also clears one from an earlier call.
      answer.reset();
    }
  });
  panel.imp(panel.delegate, panel.sel, web_view, text.get(), initial.get(), nullptr, done.get());
  return answer;
}

}  // namespace quillmere::objc
