/*
 * Checks probe_server() against a local peer that plays the server. Each test gives a handler for
 * the answer, puts the peer's port in QUILLMERE_PORT, then calls the probe, which must come last
 * since the port reaches it through the environment. One good answer is accepted and its request
 * compared byte for byte; a refused, unending, slow or oversized one must give false.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "main/server.h"
#include "support/peer.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using testing::Peer;
using testing::ScopedEnv;

const std::string kGood =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"name\":\"Quillmere\"}";

class Probe : public ::testing::Test {
 protected:
  void use(Peer& peer) { env.set("QUILLMERE_PORT", std::to_string(peer.port())); }
  ScopedEnv env;
};

TEST_F(Probe, SendsExactlyTheRequestAndAcceptsAProductServer) {
  Peer peer([](int fd, const std::string&) { Peer::send_text(fd, kGood); });
  use(peer);
  EXPECT_TRUE(probe_server());
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], "GET /manifest.webmanifest HTTP/1.0\r\nHost: localhost:" +
                                    std::to_string(peer.port()) + "\r\nConnection: close\r\n\r\n");
}

TEST_F(Probe, RefusedConnectionIsFalse) {
  int port;
  {
    Peer gone([](int, const std::string&) {});
    port = gone.port();
  }
  env.set("QUILLMERE_PORT", std::to_string(port));
  EXPECT_FALSE(probe_server());
}

TEST_F(Probe, PeerThatNeverClosesIsFalse) {
  // Declared ahead of the peer so that it is destroyed after it: the handler reads this flag by
  // reference.
  std::atomic<bool> done{false};
  Peer peer([&](int fd, const std::string&) {
    Peer::send_text(fd, kGood);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  use(peer);
  EXPECT_FALSE(probe_server());
  done = true;
}

// A peer that sends a good answer one piece a second, each well within the
// per-read limit: only the bound on the whole probe stops it.
TEST_F(Probe, TricklingPeerIsCutOff) {
  Peer peer([](int fd, const std::string&) {
    // The answer is 71 bytes, so the step is 71 / 6 + 1 = 12 and it goes out in six pieces, from
    // offsets 0, 12, 24, 36, 48 and 60.
    for (size_t i = 0; i < kGood.size(); i += kGood.size() / 6 + 1) {
      Peer::send_text(fd, kGood.substr(i, kGood.size() / 6 + 1));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  use(peer);
  EXPECT_FALSE(probe_server());
}

TEST_F(Probe, OversizedAnswerIsFalse) {
  Peer peer([](int fd, const std::string&) {
    Peer::send_text(fd, "HTTP/1.1 200 OK\r\n\r\nQuillmere" + std::string(2 << 20, 'x'));
  });
  use(peer);
  EXPECT_FALSE(probe_server());
}

}  // namespace
}  // namespace quillmere
