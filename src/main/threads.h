// Detached background threads: no name, the default stack size, never joined.
#pragma once

#include <functional>

#include "platform/result.h"

namespace quillmere {

// Starts fn on a new detached thread. When the system cannot make one, the
// failure comes back as the system's text and fn never runs.
Status start_detached(std::function<void()> fn);

}  // namespace quillmere
