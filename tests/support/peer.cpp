/*
 * Serves each accepted connection on a worker thread that reads the request if asked, records it,
 * runs the behaviour and closes the socket. One acceptor thread starts the workers and, like them,
 * shares mutex_ with the test. The destructor waits for every worker, so a behaviour has to
 * return.
 */
#include "support/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quillmere::testing {

Peer::Peer(Behaviour behaviour, bool read_request) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("peer: cannot listen");
  }
  // The bind left the port at 0, so the kernel chose one, and it has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this, behaviour, read_request] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stopping_ when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd, behaviour, read_request] {
        std::string request;
        if (read_request) {
          char c;
          // Reading byte by byte stops right after the blank line, leaving any body in the socket
          // for the behaviour.
          while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) {
            request += c;
          }
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        behaviour(fd, request);
        ::close(fd);
      });
    }
  });
}

Peer::~Peer() {
  stopping_ = true;
  // Once the acceptor has ended, no worker can be added.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The workers are joined without the lock, since each may still need it to record its request.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
}

std::vector<std::string> Peer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Peer::send_text(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace quillmere::testing
