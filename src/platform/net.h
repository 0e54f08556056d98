// TCP to 127.0.0.1 with time limits.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillmere::net {

// A connected, close-on-exec socket, or -1 when nothing accepted within the limit.
int connect_loopback(uint16_t port, std::chrono::milliseconds limit);

}  // namespace quillmere::net
