#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "main/applescript.h"
#include "main/config.h"
#include "main/server.h"
#include "support/results.h"
#include "support/server_fixture.h"

namespace quillmere {
namespace {

using testing::failure;
using testing::ServerFixture;
using testing::succeeded;

Status start(ServerFixture& s) {
  return s.fx.on_worker([&] { return launch_server(s.fx.app); });
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
    ++n;
  return n;
}

// A stop asks first (the fake server notes the SIGTERM it got); one that
// ignores the request is killed.
TEST(Stop, AsksFirstThenKillsAServerThatIgnoresIt) {
  for (const char* mode : {"answer", "ignore-term"}) {
    SCOPED_TRACE(mode);
    ServerFixture s(mode);
    ASSERT_TRUE(succeeded(start(s)));
    pid_t pid = s.child()->pid;
    ASSERT_EQ(s.live_servers(), std::vector<pid_t>{pid});
    stop_server(s.fx.app);
    EXPECT_FALSE(s.child());
    EXPECT_TRUE(s.live_servers().empty());
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(testing::read_text(s.tmp / "signals"), std::to_string(pid) + " SIGTERM\n");
    // A stop on request is not a crash: nothing goes to the log.
    EXPECT_EQ(count(testing::read_text(s.data + "/server.log"), "[Quillmere app]"), 0u);
  }
}

TEST(Stop, NothingLaunchedMeansNoSignal) {
  ServerFixture s;
  stop_server(s.fx.app);
  // A record whose process is not ours to collect (collected elsewhere, its
  // id perhaps someone else's by now) is never signalled; here the id is
  // this test's own.
  *s.fx.records.server->child.lock() = process::Child(getpid());
  stop_server(s.fx.app);
  EXPECT_FALSE(s.child());
}

// The watcher on its own thread while this one plays the main thread.
class Watcher {
 public:
  explicit Watcher(ServerFixture& s) : s_(s), thread_([&s] { watch_server(s.fx.app); }) {}
  ~Watcher() { quit(); }
  void quit() {
    if (!thread_.joinable()) return;
    s_.fx.records.server->quitting.set();
    auto joined = std::async(std::launch::async, [this] { thread_.join(); });
    s_.fx.finish(joined, std::chrono::seconds(30));
  }

 private:
  ServerFixture& s_;
  std::thread thread_;
};

TEST(Watch, CrashLoopGivesUpAfterFiveRestarts) {
  ServerFixture s;
  s.set_mode("crash-after", 200);
  ASSERT_TRUE(succeeded(start(s)));
  Watcher watcher(s);
  // However long a loaded machine takes over each start, a new one comes now
  // and then until the watcher gives up: the bound is for a hang.
  auto started = [&] { return count(testing::read_text(s.data + "/server.log"), "fake server"); };
  while (s.osascript.calls().empty()) {
    const size_t seen = started();
    ASSERT_LE(seen, 6u) << "the watcher did not give up";
    ASSERT_TRUE(s.fx.wait_until([&] { return !s.osascript.calls().empty() || started() != seen; },
                                std::chrono::seconds(30)));
  }

  std::string log = testing::read_text(s.data + "/server.log");
  EXPECT_EQ(count(log, "[Quillmere app] the server stopped (exit status: 7); starting it again\n"),
            6u);
  EXPECT_EQ(count(log, "fake server"), 6u);  // the first start and five restarts
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Stopped);
  EXPECT_EQ(s.fx.status_text(), "Stopped (see the log)");
  auto calls = s.osascript.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1],
            alert_script("Quillmere keeps stopping",
                         "The server stopped several times in a row. Open the log from the "
                         "Quillmere menu to see why, then choose Restart the server."));

  // A restart clears the budget: the next crash is restarted again.
  s.set_mode("answer");
  s.fx.on_worker([&] { restart_command(s.fx.app); });
  ASSERT_EQ(read_status(s.fx.app.server()), ServerStatus::Running);
  ASSERT_TRUE(s.child());
  pid_t restarted = s.child()->pid;
  kill(restarted, SIGKILL);
  EXPECT_TRUE(s.fx.wait_until(
      [&] {
        return s.child() && s.child()->pid != restarted &&
               read_status(s.fx.app.server()) == ServerStatus::Running;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(count(testing::read_text(s.data + "/server.log"),
                  "[Quillmere app] the server stopped (signal: 9 (SIGKILL)); starting it again\n"),
            1u);
  EXPECT_EQ(s.osascript.calls().size(), 1u);
}

TEST(Watch, KilledServerIsLoggedAndStartedAgain) {
  ServerFixture s;
  ASSERT_TRUE(succeeded(start(s)));
  pid_t first = s.child()->pid;
  kill(first, SIGKILL);
  Watcher watcher(s);
  EXPECT_TRUE(s.fx.wait_until(
      [&] {
        return s.child() && s.child()->pid != first && s.fx.status_text().starts_with("Running");
      },
      std::chrono::seconds(20)));
  EXPECT_NE(
      testing::read_text(s.data + "/server.log")
          .find("[Quillmere app] the server stopped (signal: 9 (SIGKILL)); starting it again\n"),
      std::string::npos);
  EXPECT_TRUE(s.osascript.calls().empty());
}

// A server that was already running is asked at each pass and left be while
// it answers; once it stops, one of our own takes its place, counted in the
// budget, and the status line follows.
TEST(Watch, AnAdoptedServerThatStopsIsReplacedByOurOwn) {
  using namespace std::chrono_literals;
  ServerFixture s;
  const std::string requests = s.tmp / "requests";
  s.env.set("FAKE_REQUESTS_OUT", requests);
  process::LaunchOptions by_hand;
  by_hand.program = s.server_dir + "/node/bin/node";
  by_hand.args = {s.server_dir + "/app/api_server_queue.mjs"};
  by_hand.env = {{"PORT", std::to_string(s.port)}};
  auto earlier = process::spawn(by_hand);
  ASSERT_TRUE(earlier.ok()) << earlier.error();
  ASSERT_TRUE(s.fx.wait_until([&] { return s.ours_answers(); }, 30s));
  ASSERT_TRUE(succeeded(start(s)));
  ASSERT_EQ(read_status(s.fx.app.server()), ServerStatus::Existing);
  // As an earlier run of ours left it: the watcher writes only to a log there is.
  testing::write_text(s.data + "/server.log", "");

  Watcher watcher(s);
  auto asked = [&] { return count(testing::read_text(requests), "GET /manifest.webmanifest"); };
  const size_t before = asked();
  ASSERT_TRUE(s.fx.wait_until([&] { return asked() >= before + 2; }, 30s));
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Existing);
  EXPECT_FALSE(s.child());

  earlier->stop(kServerStop);
  // The status line is set just after the status: wait for both.
  EXPECT_TRUE(s.fx.wait_until(
      [&] {
        return s.child() && read_status(s.fx.app.server()) == ServerStatus::Running &&
               s.fx.status_text().starts_with("Running");
      },
      30s));
  EXPECT_EQ(s.fx.status_text(), "Running \u00B7 images in ~/images");
  ASSERT_EQ(s.live_servers(), std::vector<pid_t>{s.child()->pid});
  const std::string log = testing::read_text(s.data + "/server.log");
  EXPECT_EQ(count(log,
                  "[Quillmere app] the server that was already running stopped answering; "
                  "starting our own\n"),
            1u);
  EXPECT_EQ(count(log, "[Quillmere app]"), 1u);
  EXPECT_EQ(s.fx.records.server->stop_times.lock()->size(), 1u);
  EXPECT_TRUE(s.osascript.calls().empty());
}

TEST(Watch, DeletedLogIsNotMadeAgain) {
  ServerFixture s;
  ASSERT_TRUE(succeeded(start(s)));
  std::filesystem::remove(s.data + "/server.log");
  s.set_mode("exit");  // the restart fails, so nothing re-creates the log after the stop
  kill(s.child()->pid, SIGKILL);
  Watcher watcher(s);
  ASSERT_TRUE(
      s.fx.wait_until([&] { return s.osascript.calls().size() >= 1; }, std::chrono::seconds(20)));
  // The restart itself opened a new log for its server; the stop line was skipped.
  EXPECT_EQ(count(testing::read_text(s.data + "/server.log"), "[Quillmere app]"), 0u);
  auto calls = s.osascript.calls();
  EXPECT_EQ(calls[0][1], alert_script("Quillmere couldn't restart",
                                      "The server didn't start. Open the log from the Quillmere "
                                      "menu to see why."));
}

// Two restarts at once, with the watcher running: afterwards exactly one
// server runs, it is the tracked one, and it is not taken for a stranger.
TEST(Supervision, ConcurrentRestartsLeaveExactlyOneTrackedServer) {
  ServerFixture s;
  ASSERT_TRUE(succeeded(start(s)));
  Watcher watcher(s);
  std::vector<std::thread> restarts;
  for (int i = 0; i < 3; ++i) restarts.emplace_back([&] { restart_command(s.fx.app); });
  auto joined = std::async(std::launch::async, [&] {
    for (auto& t : restarts) t.join();
  });
  s.fx.finish(joined, std::chrono::seconds(60));

  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Running);
  auto live = s.live_servers();
  ASSERT_EQ(live.size(), 1u);
  ASSERT_TRUE(s.child());
  EXPECT_EQ(s.child()->pid, live[0]);
  EXPECT_TRUE(s.osascript.calls().empty());

  watcher.quit();
  stop_server(s.fx.app);
  EXPECT_TRUE(s.live_servers().empty());
}

// Quitting while a launch is still waiting for its server: the server that
// launch started does not outlive the app.
TEST(Supervision, QuitDuringALaunchLeavesNoServer) {
  ServerFixture s;
  s.set_mode("late", 1500);
  auto launch = std::async(std::launch::async, [&] { return launch_server(s.fx.app); });
  // The launch has started its server, which does not answer yet.
  ASSERT_TRUE(s.fx.wait_until([&] { return !s.live_servers().empty(); }, std::chrono::seconds(10)));
  s.fx.records.server->quitting.set();
  stop_server(s.fx.app);
  // The launch gave up for the quit rather than adopting or reporting success.
  EXPECT_EQ(failure(s.fx.finish(launch, std::chrono::seconds(40))),
            "The server didn't start. Open the log from the Quillmere menu to see why.");
  EXPECT_TRUE(s.live_servers().empty());
  EXPECT_FALSE(s.child());
}

}  // namespace
}  // namespace quillmere
