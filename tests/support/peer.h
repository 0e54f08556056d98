// A TCP peer on 127.0.0.1 for probe tests: it accepts connections on an
// ephemeral port and hands each one to a behaviour on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::testing {

class Peer {
 public:
  // behaviour(fd, request) runs per connection; the peer closes fd afterwards.
  // request is what the client sent up to the blank line (empty if it sent nothing).
  using Behaviour = std::function<void(int fd, const std::string& request)>;
  explicit Peer(Behaviour behaviour, bool read_request = true);
  ~Peer();
  uint16_t port() const { return port_; }
  std::vector<std::string> requests();

  static void send_text(int fd, const std::string& text);

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

}  // namespace quillmere::testing
