/*
 * Holds the state of alerts and text fields, and hands showing and activation to two process-wide
 * hooks. runModal copies the presenter under hooks_mutex, releases the lock and passes it the
 * alert itself; the presenter's answer is returned unchanged. Text is stored as copies, so callers
 * may release their strings afterwards.
 */
#include "platform/objc/appkit.h"

#include <mutex>

namespace quillmere::objc {

namespace {

// Copies by byte count, so a zero byte inside the text does not cut it short.
std::string text_of(NSString* s) {
  return s ? std::string(s->UTF8String(), s->lengthOfBytesUsingEncoding(NSUTF8StringEncoding))
           : std::string();
}

Class text_field_class() {
  static Class cls = make_class("NSTextField");
  return cls;
}

Class alert_class() {
  static Class cls = make_class("NSAlert");
  return cls;
}

// The hooks are copied out before they run, so a presenter may spin a nested
// loop, or install another presenter, without holding the lock.
std::mutex hooks_mutex;
AlertPresenter alert_presenter;
ActivationHook activation_hook;

}  // namespace

NSTextField::NSTextField()
    : NSView(text_field_class()), value_(NSString::stringWithUTF8String("")) {}

NSTextField* NSTextField::alloc() {
  // The object starts with one reference and initWithFrame adds none, so the pair needs just one
  // release().
  return new NSTextField();
}

NSTextField* NSTextField::initWithFrame(NSRect frame) {
  frame_ = frame;
  return this;
}

void NSTextField::setStringValue(NSString* value) {
  // The bytes are copied before the old string is let go, so passing the field's own stringValue()
  // works; a pointer taken from it earlier may dangle afterwards.
  value_ = NSString::stringWithUTF8String(text_of(value));
}

NSAlert::NSAlert() : Object(alert_class()) {}

NSAlert* NSAlert::new_() {
  return new NSAlert();
}

void NSAlert::setMessageText(NSString* text) {
  message_text_ = text_of(text);
}

void NSAlert::setInformativeText(NSString* text) {
  informative_text_ = text_of(text);
}

void NSAlert::addButtonWithTitle(NSString* title) {
  buttons_.push_back(text_of(title));
}

void NSAlert::setAccessoryView(NSView* view) {
  accessory_ = Ref<NSView>::share(view);
}

NSModalResponse NSAlert::runModal() {
  AlertPresenter presenter;
  {
    std::lock_guard lock(hooks_mutex);
    presenter = alert_presenter;
  }
  if (!presenter) return NSModalResponseAbort;
  return presenter(*this);
}

void set_alert_presenter(AlertPresenter presenter) {
  std::lock_guard lock(hooks_mutex);
  alert_presenter = std::move(presenter);
}

void set_activation_hook(ActivationHook hook) {
  std::lock_guard lock(hooks_mutex);
  activation_hook = std::move(hook);
}

NSApplication* NSApplication::sharedApplication() {
  static NSApplication app;
  return &app;
}

void NSApplication::activateIgnoringOtherApps(BOOL flag) {
  ActivationHook hook;
  {
    std::lock_guard lock(hooks_mutex);
    hook = activation_hook;
  }
  if (hook) hook(flag);
}

}  // namespace quillmere::objc
