// Tests of what another user of this computer, or an ordinary one, meets:
// a listener another user owns, and file permissions that bind root too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quillmere::testing {

// A listening socket owned by another user (nobody), made on `address` (an
// IPv4 or IPv6 literal) at `port` by a child process that has given up root
// first. It answers every connection with `answer` once it has read the
// request. Only root can make one: otherwise why_not() says so.
class ForeignListener {
 public:
  ForeignListener(const std::string& address, uint16_t port, std::string answer);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool ready() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

 private:
  pid_t pid_ = -1;
  std::string why_not_;
};

// While this lives, file permissions bind the calling thread as they bind
// any user: a root test sets aside, on this thread only, the capabilities
// that pass over them. Nothing changes for a user who has none.
class PermissionsBindThisThread {
 public:
  PermissionsBindThisThread();
  ~PermissionsBindThisThread();
  PermissionsBindThisThread(const PermissionsBindThisThread&) = delete;
  PermissionsBindThisThread& operator=(const PermissionsBindThisThread&) = delete;

 private:
  uint32_t saved_effective_ = 0;
  bool changed_ = false;
};

}  // namespace quillmere::testing
