// An operating-system error as every message here writes it, in a header of
// its own so that code linking nothing of the program can write it too.
#pragma once

#include <cstring>
#include <string>

namespace quillmere::files {

// "{description} (os error {code})", the way every system error reaches the user.
inline std::string os_error(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace quillmere::files
