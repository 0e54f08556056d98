// TCP to 127.0.0.1 with time limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace quillmere::net {

// A connected, close-on-exec socket; none when nothing accepted within the limit.
Fd connect_loopback(uint16_t port, std::chrono::milliseconds limit);

struct ExchangeLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;   // the longest silence between two reads
  std::chrono::milliseconds total;  // the whole answer, however it trickles
  size_t max_bytes;
};

// Sends the request and reads the answer until the peer closes. Nothing when
// nothing accepted, the send failed, or a limit was passed.
std::optional<std::string> exchange(uint16_t port, std::string_view request,
                                    const ExchangeLimits& limits);

}  // namespace quillmere::net
