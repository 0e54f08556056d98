#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "main/server.h"
#include "main/text.h"
#include "platform/net.h"

namespace quillmere {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kConnectLimit{400};
constexpr milliseconds kReadLimit{3000};
// A peer that keeps sending, or trickles, cannot hold the launch longer than
// this, nor make the probe keep more than this much.
constexpr milliseconds kTotalLimit{3500};
constexpr size_t kMaxResponse = 1 << 20;

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes; nothing on a failed or timed-out read.
std::optional<std::string> read_to_end(int fd) {
  std::string response;
  auto deadline = steady_clock::now() + kTotalLimit;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min(left, kReadLimit).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return response;
    if (response.size() + static_cast<size_t>(got) > kMaxResponse) return std::nullopt;
    response.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

bool probe_verdict(std::string_view response) {
  if (!text::is_valid_utf8(response)) return false;
  auto words = text::split_whitespace(response);
  if (words.size() < 2 || text::parse_u16(words[1]) != 200) return false;
  auto sep = response.find("\r\n\r\n");
  std::string_view body =
      sep == std::string_view::npos ? std::string_view() : response.substr(sep + 4);
  return body.find("Quillmere") != std::string_view::npos;
}

bool probe_server() {
  uint16_t port = server_port();
  int fd = net::connect_loopback(port, kConnectLimit);
  if (fd < 0) return false;
  timeval tv{};
  tv.tv_sec = 3;
  bool verdict = false;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) {
    std::string request =
        "GET /manifest.webmanifest HTTP/1.0\r\nHost: localhost:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    if (send_all(fd, request)) {
      auto response = read_to_end(fd);
      verdict = response && probe_verdict(*response);
    }
  }
  ::close(fd);
  return verdict;
}

}  // namespace quillmere
