// Whose listener a port has: only this user's own counts, wherever a
// connection to localhost could arrive.
#include "platform/port_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/other_user.h"
#include "support/server_fixture.h"

namespace quillmere {
namespace {

using testing::ForeignListener;
using testing::PortReservation;

// A listening socket of this process's own.
class OwnListener {
 public:
  OwnListener(const std::string& address, uint16_t port) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (address.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                 ::listen(fd_, 4) == 0;
  }
  ~OwnListener() { ::close(fd_); }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

const char* const kAddresses[] = {"127.0.0.1", "0.0.0.0", "::1", "::"};

TEST(PortOwner, OnlyAListenerOfThisUserIsOurs) {
  PortReservation reserved;
  const uint16_t port = reserved.port();
  EXPECT_FALSE(port_owner::listener_is_ours(port)) << "nothing listens";
  for (const char* address : kAddresses) {
    OwnListener own(address, port);
    ASSERT_TRUE(own.listening()) << address;
    EXPECT_TRUE(port_owner::listener_is_ours(port)) << address;
  }
  for (const char* address : kAddresses) {
    ForeignListener foreign(address, port, "");
    if (!foreign.ready()) GTEST_SKIP() << foreign.why_not();
    EXPECT_FALSE(port_owner::listener_is_ours(port)) << address;
  }
}

// A browser may reach localhost on ::1 while the server is on 127.0.0.1:
// another user's listener there makes the port not ours either.
TEST(PortOwner, AnotherUsersListenerBesideOursMakesItNotOurs) {
  PortReservation reserved;
  const uint16_t port = reserved.port();
  OwnListener own("127.0.0.1", port);
  ASSERT_TRUE(own.listening());
  ForeignListener foreign("::1", port, "");
  if (!foreign.ready()) GTEST_SKIP() << foreign.why_not();
  EXPECT_FALSE(port_owner::listener_is_ours(port));
}

}  // namespace
}  // namespace quillmere
