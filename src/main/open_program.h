// The system's "open", one function per use. Each starts it with the
// program's own standard streams and does not wait; nobody looks at how it
// ends. A start that fails is one line on standard error ("Quillmere
// couldn't start open: …") and comes back, so a caller with another way to
// try can take it; there is never an alert.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillmere {

// "open TEXT": an address or a file with the application that takes it.
Status open_in_default_app(const std::string& text);
// "open PATH": an application bundle or desktop entry, started.
Status open_application(const std::string& path);
// "open -a NAME TEXT": the text with the application of that name.
Status open_with_application(std::string_view name, const std::string& text);
// "open -R PATH": the file shown selected in the file manager.
Status reveal_in_file_manager(const std::string& path);

}  // namespace quillmere
