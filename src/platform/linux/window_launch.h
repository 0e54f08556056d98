// Starting a window program: its channel as descriptor 3, the hello that
// proves it this build's, and the window made. Holds the caller's loop
// meanwhile, within bounds; a program that fails any of it is stopped.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/linux/window_protocol.h"
#include "platform/process.h"

namespace quillmere::platform {

// How a window program that has not ended by itself is stopped.
inline constexpr process::StopStep kWindowStop[] = {
    {process::StopSignal::Terminate, std::chrono::milliseconds(2000)},
    {process::StopSignal::Kill, process::kUntilEnded},
};

struct LaunchedWindow {
  process::Child child;
  Fd channel;
  // What the program sent before its window was made, in order.
  std::vector<window_protocol::Message> backlog;
  // The serial of the launcher's next question.
  uint32_t next_serial = 1;
};

Result<LaunchedWindow> launch_window_program(const std::string& path,
                                             const window_protocol::CreateRequest& request);

}  // namespace quillmere::platform
