#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillmere::net {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int poll_limit(steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone is a failed send, not a SIGPIPE.
    ssize_t n =
        retry_on_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Fd connect_loopback(uint16_t port, milliseconds limit) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    auto deadline = steady_clock::now() + limit;
    pollfd p{fd.get(), POLLOUT, 0};
    if (retry_on_eintr([&] { return ::poll(&p, 1, poll_limit(deadline)); }) > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
    }
  }
  if (rc != 0) return {};
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> exchange(uint16_t port, std::string_view request,
                                    const ExchangeLimits& limits) {
  Fd fd = connect_loopback(port, limits.connect);
  if (!fd.valid()) return std::nullopt;
  // The send, too, must not wait on a peer that never reads.
  timeval tv{};
  tv.tv_sec = limits.read.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>(limits.read.count() % 1000 * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  if (!send_all(fd.get(), request)) return std::nullopt;

  // A per-read limit alone would let a peer that trickles a byte at a time
  // hold the caller for good: the total deadline and the size cap end it.
  std::string answer;
  auto deadline = steady_clock::now() + limits.total;
  char buf[16384];
  for (;;) {
    int wait = std::min(poll_limit(deadline), static_cast<int>(limits.read.count()));
    if (wait <= 0) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    if (retry_on_eintr([&] { return ::poll(&p, 1, wait); }) <= 0) return std::nullopt;
    ssize_t got = retry_on_eintr([&] { return ::recv(fd.get(), buf, sizeof buf, 0); });
    if (got < 0) return std::nullopt;
    if (got == 0) return answer;
    if (answer.size() + static_cast<size_t>(got) > limits.max_bytes) return std::nullopt;
    answer.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace quillmere::net
