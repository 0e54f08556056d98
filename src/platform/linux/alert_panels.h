// The objc stand-in's alert panels as the window program shows them: what an
// NSAlert asks becomes a PanelRequest, and the panel's answer becomes the
// alert's modal response and its text field's new text.
#pragma once

#include "platform/linux/window_protocol.h"
#include "platform/objc/appkit.h"

namespace quillmere::platform {

window_protocol::PanelRequest panel_request(objc::NSAlert& alert);

// Writes the field's text back into the alert's text field, when it has one,
// and gives the response: the button's, or an abort when none ended the panel.
objc::NSModalResponse apply_panel_answer(objc::NSAlert& alert,
                                         const std::optional<window_protocol::PanelAnswer>& answer);

}  // namespace quillmere::platform
