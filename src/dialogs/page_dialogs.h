// Native panels for the page's alert(), confirm() and prompt(): three methods
// added at run time to the class of the web view's UI delegate, each showing
// one modal alert headed "Quillmere".
#pragma once

#include <string>
#include <vector>

#include "platform/objc/appkit.h"
#include "platform/objc/webkit.h"
#include "platform/shell.h"

namespace quillmere::dialogs {

// Adds the panel methods the delegate's class does not answer yet; an
// implementation the class has is kept. Nothing without a web view or without
// a delegate. Main thread, through the shell's with_webview.
void install_page_dialogs(platform::NativeWebView web_view);

// Shows the panel modally, after bringing the program to the front; true when
// its first button ended it.
bool run_page_alert(const std::string& text, const std::vector<std::string>& buttons,
                    objc::NSView* accessory);

// The implementations, with the signatures of the delegate's panel methods.
// Each calls its completion handler exactly once, after its panel has closed.
void page_alert_panel(objc::id self, objc::SEL cmd, objc::WKWebView* web_view,
                      objc::NSString* message, objc::id frame, objc::Block<>* completion_handler);
void page_confirm_panel(objc::id self, objc::SEL cmd, objc::WKWebView* web_view,
                        objc::NSString* message, objc::id frame,
                        objc::Block<objc::BOOL>* completion_handler);
void page_prompt_panel(objc::id self, objc::SEL cmd, objc::WKWebView* web_view,
                       objc::NSString* prompt, objc::NSString* default_text, objc::id frame,
                       objc::Block<objc::NSString*>* completion_handler);

}  // namespace quillmere::dialogs
