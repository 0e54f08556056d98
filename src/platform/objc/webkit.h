// The web view as the page panels see it: an object with a UI delegate, and
// the three optional delegate methods through which a page's alert(),
// confirm() and prompt() reach the program.
//
// The desktop backend makes one WKWebView per native web view, gives it a
// delegate (an instance of a class the backend makes once per process) and
// hands the WKWebView* as the shell's NativeWebView. When the page opens a
// dialog, the backend calls run_alert_panel / run_confirm_panel /
// run_text_input_panel and gives the page their answer.
//
// Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/objc/runtime.h"

namespace quillmere::objc {

inline constexpr std::string_view kAlertPanelSelector =
    "webView:runJavaScriptAlertPanelWithMessage:initiatedByFrame:completionHandler:";
inline constexpr std::string_view kConfirmPanelSelector =
    "webView:runJavaScriptConfirmPanelWithMessage:initiatedByFrame:completionHandler:";
inline constexpr std::string_view kTextInputPanelSelector =
    "webView:runJavaScriptTextInputPanelWithPrompt:defaultText:initiatedByFrame:"
    "completionHandler:";

class WKWebView;

// The function types of the three methods, as their type encodings
// ("v@:@@@@?", "v@:@@@@?", "v@:@@@@@?") describe them. The frame is unused
// here and passed as nil.
using AlertPanelImp = void (*)(id self, SEL cmd, WKWebView* web_view, NSString* message, id frame,
                               Block<>* completion_handler);
using ConfirmPanelImp = void (*)(id self, SEL cmd, WKWebView* web_view, NSString* message, id frame,
                                 Block<BOOL>* completion_handler);
using TextInputPanelImp = void (*)(id self, SEL cmd, WKWebView* web_view, NSString* prompt,
                                   NSString* default_text, id frame,
                                   Block<NSString*>* completion_handler);

class WKWebView : public Object {
 public:
  // +1 reference.
  static WKWebView* new_();
  id UIDelegate() const { return ui_delegate_; }
  // The delegate is not retained: its owner keeps it alive.
  void setUIDelegate(id delegate) { ui_delegate_ = delegate; }

 private:
  WKWebView();
  id ui_delegate_ = nullptr;
};

// What the web view does when its page opens a dialog: call the delegate's
// method when its class answers the selector, and wait for the completion
// handler; otherwise, or when the handler is never called, answer as a web
// view whose delegate lacks the method (alert continues, confirm is false,
// prompt is null). A handler must be called before the method returns.
void run_alert_panel(WKWebView* web_view, std::string_view message);
BOOL run_confirm_panel(WKWebView* web_view, std::string_view message);
// default_text nullopt is passed as a nil string.
std::optional<std::string> run_text_input_panel(WKWebView* web_view, std::string_view prompt,
                                                std::optional<std::string_view> default_text);

}  // namespace quillmere::objc
