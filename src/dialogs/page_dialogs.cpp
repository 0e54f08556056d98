/*
 * Gives a web view's UI delegate the methods WebKit calls for script dialogs, and answers them
 * with modal alerts. Installation works on the delegate's class, so every instance of that class
 * gains the methods. When a page asks for a dialog, the matching panel function converts the
 * page's text, blocks in run_page_alert until a button is clicked, and passes the answer to
 * WebKit's completion block.
 */
#include "dialogs/page_dialogs.h"

namespace quillmere::dialogs {

namespace {

// A page string as our own text; nil counts as empty.
std::string text_of(objc::NSString* s) {
  if (s == nullptr) return {};
  // The length is counted in UTF-8 bytes, not characters: "é" gives 2. Passing it also keeps text
  // after an embedded NUL.
  return std::string(s->UTF8String(), s->lengthOfBytesUsingEncoding(objc::NSUTF8StringEncoding));
}

}  // namespace

void install_page_dialogs(platform::NativeWebView native) {
  auto* web_view = static_cast<objc::WKWebView*>(native);
  if (web_view == nullptr) return;
  objc::id delegate = web_view->UIDelegate();
  if (delegate == nullptr) return;
  objc::Class cls = objc::object_getClass(delegate);
  struct Panel {
    std::string_view selector;
    objc::IMP imp;
    const char* types;
  };
  // The type strings describe each method to the runtime: v is a void return, @ an object, : the
  // selector and @? a block. The prompt has one more @ for its default text.
  const Panel panels[] = {
      {objc::kAlertPanelSelector, reinterpret_cast<objc::IMP>(&page_alert_panel), "v@:@@@@?"},
      {objc::kConfirmPanelSelector, reinterpret_cast<objc::IMP>(&page_confirm_panel), "v@:@@@@?"},
      {objc::kTextInputPanelSelector, reinterpret_cast<objc::IMP>(&page_prompt_panel), "v@:@@@@@?"},
  };
  for (const auto& panel : panels) {
    objc::SEL sel = objc::sel_registerName(panel.selector);
    if (!objc::instancesRespondToSelector(cls, sel)) {
      objc::class_addMethod(cls, sel, panel.imp, panel.types);
    }
  }
  // WebKit notes which optional methods a delegate answers when the delegate is set, so the same
  // one is set again after the methods are added.
  web_view->setUIDelegate(delegate);
}

bool run_page_alert(const std::string& text, const std::vector<std::string>& buttons,
                    objc::NSView* accessory) {
  objc::NSAlert* alert = objc::NSAlert::new_();
  alert->setMessageText(objc::NSString::stringWithUTF8String("Quillmere").get());
  alert->setInformativeText(objc::NSString::stringWithUTF8String(text).get());
  for (const auto& title : buttons) {
    alert->addButtonWithTitle(objc::NSString::stringWithUTF8String(title).get());
  }
  if (accessory != nullptr) {
    alert->setAccessoryView(accessory);
    alert->window()->setInitialFirstResponder(accessory);
  }
  objc::NSApplication::sharedApplication()->activateIgnoringOtherApps(objc::YES);
  objc::NSModalResponse response = alert->runModal();
  alert->release();
  // Buttons count in the order they were added, so "OK" has to come first in the list for true to
  // mean agreement.
  return response == objc::NSAlertFirstButtonReturn;
}

void page_alert_panel(objc::id, objc::SEL, objc::WKWebView*, objc::NSString* message, objc::id,
                      objc::Block<>* completion_handler) {
  run_page_alert(text_of(message), {"OK"}, nullptr);
  (*completion_handler)();
}

void page_confirm_panel(objc::id, objc::SEL, objc::WKWebView*, objc::NSString* message, objc::id,
                        objc::Block<objc::BOOL>* completion_handler) {
  bool ok = run_page_alert(text_of(message), {"OK", "Cancel"}, nullptr);
  (*completion_handler)(ok ? objc::YES : objc::NO);
}

void page_prompt_panel(objc::id, objc::SEL, objc::WKWebView*, objc::NSString* prompt,
                       objc::NSString* default_text, objc::id,
                       objc::Block<objc::NSString*>* completion_handler) {
  objc::NSTextField* field =
      objc::NSTextField::alloc()->initWithFrame(objc::NSMakeRect(0, 0, 320, 24));
  field->setStringValue(objc::NSString::stringWithUTF8String(text_of(default_text)).get());
  bool ok = run_page_alert(text_of(prompt), {"OK", "Cancel"}, field);
  (*completion_handler)(ok ? field->stringValue() : nullptr);
  // The field's own reference is kept until here because its text is read after the alert has been
  // released. Cancel passes nil, which the page sees as null.
  field->release();
}

}  // namespace quillmere::dialogs
