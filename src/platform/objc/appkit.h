// The part of the desktop toolkit the page panels are built from: an alert
// panel, a text field for its accessory view, and the application object that
// brings the program to the front.
//
// Nothing here draws. A modal alert is shown by the alert presenter, a hook
// the desktop backend installs (a modal dialog on GTK) and tests script; the
// application's activation goes to the activation hook the same way.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/objc/runtime.h"

namespace quillmere::objc {

struct NSPoint {
  double x = 0, y = 0;
};
struct NSSize {
  double width = 0, height = 0;
};
struct NSRect {
  NSPoint origin;
  NSSize size;
};
inline NSRect NSMakeRect(double x, double y, double width, double height) {
  return {{x, y}, {width, height}};
}

class NSView : public Object {
 public:
  NSRect frame() const { return frame_; }

 protected:
  explicit NSView(Class cls) : Object(cls) {}
  NSRect frame_;
};

class NSTextField : public NSView {
 public:
  // +1 reference; initialise with initWithFrame.
  static NSTextField* alloc();
  NSTextField* initWithFrame(NSRect frame);
  // Never nil; the field keeps it until its string changes or it is released.
  NSString* stringValue() const { return value_.get(); }
  // Keeps a copy; nil counts as the empty string.
  void setStringValue(NSString* value);

 private:
  NSTextField();
  Ref<NSString> value_;
};

// The panel's window, as far as the alert exposes it.
class NSWindow {
 public:
  NSView* initialFirstResponder() const { return first_responder_; }
  void setInitialFirstResponder(NSView* view) { first_responder_ = view; }

 private:
  NSView* first_responder_ = nullptr;
};

using NSModalResponse = long;
// How a modal alert ended: the first button added, the second, ...
constexpr NSModalResponse NSAlertFirstButtonReturn = 1000;
constexpr NSModalResponse NSAlertSecondButtonReturn = 1001;
constexpr NSModalResponse NSAlertThirdButtonReturn = 1002;
// Ended without a button, as when no presenter can show it.
constexpr NSModalResponse NSModalResponseAbort = -1001;

class NSAlert : public Object {
 public:
  // +1 reference; "new" in the toolkit's own spelling.
  static NSAlert* new_();

  // The texts are copied, as the toolkit's properties do; nil counts as empty.
  void setMessageText(NSString* text);
  void setInformativeText(NSString* text);
  const std::string& messageText() const { return message_text_; }
  const std::string& informativeText() const { return informative_text_; }
  // Buttons in the order they were added.
  void addButtonWithTitle(NSString* title);
  const std::vector<std::string>& buttonTitles() const { return buttons_; }
  // The alert keeps a reference of its own to the view.
  void setAccessoryView(NSView* view);
  NSView* accessoryView() const { return accessory_.get(); }
  NSWindow* window() { return &window_; }

  // Shows the alert through the alert presenter and answers how it ended;
  // NSModalResponseAbort when no presenter is installed.
  NSModalResponse runModal();

 private:
  NSAlert();
  std::string message_text_;
  std::string informative_text_;
  std::vector<std::string> buttons_;
  Ref<NSView> accessory_;
  NSWindow window_;
};

// Shows the alert modally on the main thread and returns only when it has
// ended: NSAlertFirstButtonReturn + i when the button buttonTitles()[i] ended
// it. What the user typed goes into the accessory text field before it
// returns (setStringValue). An empty presenter uninstalls it.
using AlertPresenter = std::function<NSModalResponse(NSAlert& alert)>;
void set_alert_presenter(AlertPresenter presenter);

// Brings the program in front of all others; called with YES for
// activateIgnoringOtherApps. An empty hook uninstalls it.
using ActivationHook = std::function<void(BOOL ignoring_other_apps)>;
void set_activation_hook(ActivationHook hook);

class NSApplication {
 public:
  static NSApplication* sharedApplication();
  // Runs the activation hook; nothing when none is installed.
  void activateIgnoringOtherApps(BOOL flag);
};

}  // namespace quillmere::objc
