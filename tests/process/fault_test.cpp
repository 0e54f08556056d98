// Faults at the launcher's edges: something on the port that takes the
// connection and never answers, and settings files that are huge or noise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "main/config.h"
#include "main/server.h"
#include "main/startup.h"
#include "support/peer.h"
#include "support/results.h"
#include "support/server_fixture.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::failure;
using testing::Peer;
using testing::ServerFixture;

// A socket that listens and never accepts: the system completes connections
// into its queue, so the client connects and then hears nothing.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The launch must give up on its own, within the probe's limits; the limit
// here only keeps a hang from stalling the suite.
void expect_port_reported_held(ServerFixture& s, uint16_t port) {
  s.env.set("QUILLMERE_PORT", std::to_string(port));
  auto launch = std::async(std::launch::async, [&] { return launch_server(s.fx.app); });
  EXPECT_EQ(failure(s.fx.finish(launch, 30s)), "Another program is using port " +
                                                   std::to_string(port) +
                                                   ". Quit it, then choose Restart the server.");
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Stopped);
  EXPECT_EQ(s.fx.status_text(), "Stopped (see the log)");
  EXPECT_FALSE(s.child());
  EXPECT_TRUE(s.live_servers().empty());
}

TEST(Fault, PeerThatAcceptsAndNeverAnswersHoldsThePort) {
  ServerFixture s;
  std::atomic<bool> done{false};
  {
    // Reads the request, then keeps the connection open without a word.
    Peer silent([&](int, const std::string&) {
      for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    });
    expect_port_reported_held(s, silent.port());
    done = true;
  }
  Listener never_accepts;
  expect_port_reported_held(s, never_accepts.port());
}

// Bytes that are not settings, however many: nothing is chosen, so the first
// start asks where images go; Quit saves nothing and leaves the file as it was.
TEST(Fault, HugeOrNoisySettingsFileMeansNothingChosen) {
  constexpr size_t kTenMegabytes = 10 << 20;
  // The other shapes need no bulk; parsing megabytes is slow under the
  // thread sanitizer.
  constexpr size_t kMegabyte = 1 << 20;
  std::mt19937 random(20240611);
  std::string noise(kTenMegabytes, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string good = config_text(Config{"/Users/user/Pictures", "/opt/ltx", {}});

  const std::vector<std::pair<const char*, std::string>> files = {
      {"random bytes", noise},
      {"nesting that never closes",
       "{\"outputDir\":\"/x\",\"deep\":" + std::string(kTenMegabytes, '[')},
      {"a string that never ends", "{\"outputDir\":\"" + std::string(kMegabyte, 'a')},
      {"good settings, then junk", good + std::string(kMegabyte, ' ') + "x"},
      {"good settings behind a NUL", std::string(1, '\0') + good},
  };
  for (const auto& [what, content] : files) {
    SCOPED_TRACE(what);
    ServerFixture s;
    testing::write_text(settings_path(), content);
    EXPECT_EQ(load_config(), Config{});

    s.osascript.answer(1);  // Quit
    s.fx.on_worker([&] { startup_worker(s.fx.app, false); });
    s.fx.shell.pump();
    auto calls = s.osascript.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][1], welcome_script());
    EXPECT_EQ(s.fx.shell.exit_code(), 0);
    EXPECT_FALSE(s.child());
    EXPECT_TRUE(testing::read_text(settings_path()) == content);
  }
}

}  // namespace
}  // namespace quillmere
