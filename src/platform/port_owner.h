// Whose server listens on a port of this machine's loopback address.
#pragma once

#include <cstdint>

namespace quillmere::port_owner {

// True when something listens where a connection to localhost at the port
// arrives (127.0.0.1, ::1, or any address) and every such listening socket
// belongs to this user. False when one belongs to another user, when none
// is found, or when the system cannot say.
bool listener_is_ours(uint16_t port);

}  // namespace quillmere::port_owner
