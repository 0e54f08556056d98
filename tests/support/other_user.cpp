/*
 * Gives tests a socket owned by another user and a thread that file permissions bind even under
 * root. ForeignListener prepares the address and user ids, then forks. The child gives up root,
 * listens and reports through a pipe, so the constructor returns only once the outcome is known,
 * and the destructor kills the child. PermissionsBindThisThread clears capabilities from the
 * calling thread's effective set and puts them back when it is destroyed, so it must be destroyed
 * on the thread that made it.
 */
#include "support/other_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmere::testing {

namespace {

// What the child says before it serves: 0 when it listens, else the step
// that failed and its errno.
struct ChildReport {
  int step = 0;
  int error = 0;
};

// Indexed by ChildReport::step, so the order must match the numbers passed to fail in serve.
constexpr const char* kSteps[] = {"", "give up root", "make the socket", "bind", "listen"};

[[noreturn]] void serve(const sockaddr_storage& addr, socklen_t len, uid_t uid, gid_t gid,
                        const std::string& answer, int report_fd) {
  // Only async-signal-safe calls from here: this is a fork of a threaded
  // process. Raw calls change this one thread, the child's only one.
  auto fail = [&](int step) {
    ChildReport r{step, errno};
    (void)!::write(report_fd, &r, sizeof r);
    ::_exit(1);
  };
  // The user id goes last: once it is given up, the process may no longer change its groups. All
  // this precedes the socket call, so the socket belongs to the new user.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, gid) != 0 ||
      ::syscall(SYS_setuid, uid) != 0) {
    fail(1);
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) fail(2);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6) {
    // "::" then takes IPv4 connections too, as a server on "::" does.
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) fail(3);
  if (::listen(fd, 16) != 0) fail(4);
  ChildReport ok;
  (void)!::write(report_fd, &ok, sizeof ok);
  ::close(report_fd);
  // Connections are served one at a time until the parent kills the child. One read of up to 4096
  // bytes counts as the request, whatever it holds.
  for (;;) {
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) continue;
    char request[4096];
    (void)!::read(conn, request, sizeof request);
    (void)!::write(conn, answer.data(), answer.size());
    ::shutdown(conn, SHUT_WR);
    // The client reads to the end and closes first; then so do we.
    while (::read(conn, request, sizeof request) > 0) {
    }
    ::close(conn);
  }
}

}  // namespace

ForeignListener::ForeignListener(const std::string& address, uint16_t port, std::string answer) {
  if (::geteuid() != 0) {
    why_not_ = "only root can make a listener another user owns";
    return;
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      v6 && ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) == 1) {
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else if (auto* b = reinterpret_cast<sockaddr_in*>(&addr);
             !v6 && ::inet_pton(AF_INET, address.c_str(), &b->sin_addr) == 1) {
    b->sin_family = AF_INET;
    b->sin_port = htons(port);
    len = sizeof *b;
  } else {
    why_not_ = "not an address: " + address;
    return;
  }
  // Looked up before the fork, since getpwnam is not async-signal-safe. The fixed ids serve when
  // there is no such account.
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* nobody = ::getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    why_not_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    serve(addr, len, uid, gid, answer, report[1]);
  }
  ::close(report[1]);
  ChildReport r{-1, 0};
  if (pid_ < 0) r = ChildReport{-1, errno};
  // The write end is closed by now, so a child that dies without reporting gives end of file
  // instead of a hang. The short read then becomes step -1, worded as "start".
  if (pid_ > 0 && ::read(report[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
    r = ChildReport{-1, 0};
  }
  ::close(report[0]);
  if (r.step == 0) return;
  // Step 3 with EADDRINUSE reads "the other user's listener could not bind: Address already in
  // use".
  why_not_ = std::string("the other user's listener could not ") +
             (r.step > 0 ? kSteps[r.step] : "start") + ": " + std::strerror(r.error);
}

ForeignListener::~ForeignListener() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaps the child so that no zombie stays, trying again when a signal interrupts the wait.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

namespace {

// The capabilities by which root passes over file permissions.
constexpr uint32_t kPassOver =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

}  // namespace

// Capabilities belong to each thread: capset changes the calling one only.
PermissionsBindThisThread::PermissionsBindThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0 || (data[0].effective & kPassOver) == 0) return;
  saved_effective_ = data[0].effective;
  // Only the effective set shrinks. The capabilities stay in the permitted set, which is what lets
  // the destructor raise them again.
  data[0].effective &= ~kPassOver;
  changed_ = ::syscall(SYS_capset, &header, data) == 0;
}

PermissionsBindThisThread::~PermissionsBindThisThread() {
  if (!changed_) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  // The current sets are read again so that only the effective word is replaced.
  if (::syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective = saved_effective_;
  (void)::syscall(SYS_capset, &header, data);
}

}  // namespace quillmere::testing
