/*
 * Carries an alert to a panel and the panel's answer back. Both functions find the text field by
 * the same cast of the accessory view, so they must be given the same alert, with that view
 * unchanged in between.
 */
#include "platform/linux/alert_panels.h"

#include <cmath>

namespace quillmere::platform {

window_protocol::PanelRequest panel_request(objc::NSAlert& alert) {
  window_protocol::PanelRequest request;
  request.message = alert.messageText();
  request.informative = alert.informativeText();
  request.buttons = alert.buttonTitles();
  if (auto* field = dynamic_cast<objc::NSTextField*>(alert.accessoryView())) {
    const objc::NSRect frame = field->frame();
    request.field = window_protocol::PanelRequest::Field{
        static_cast<int>(std::lround(frame.size.width)),
        static_cast<int>(std::lround(frame.size.height)), field->stringValue()->UTF8String(),
        alert.window()->initialFirstResponder() == field};
  }
  return request;
}

objc::NSModalResponse apply_panel_answer(
    objc::NSAlert& alert, const std::optional<window_protocol::PanelAnswer>& answer) {
  // No answer at all leaves the field's text alone, while an answer without a button still updates
  // it before aborting.
  if (!answer) return objc::NSModalResponseAbort;
  if (auto* field = dynamic_cast<objc::NSTextField*>(alert.accessoryView())) {
    field->setStringValue(objc::NSString::stringWithUTF8String(answer->field_text).get());
  }
  if (!answer->button) return objc::NSModalResponseAbort;
  return objc::NSAlertFirstButtonReturn + *answer->button;
}

}  // namespace quillmere::platform
