// Detached background threads: no name, the default stack size, never joined.
#pragma once

#include <functional>

namespace quillmere {

// Starts fn on a new detached thread; false when no thread can be made.
bool try_start_detached(std::function<void()> fn);
// The same, for threads the program cannot go on without: ends the process
// when none can be made.
void start_detached(std::function<void()> fn);

}  // namespace quillmere
