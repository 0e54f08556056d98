// The lifecycle events and the menu commands, on the in-memory shell with a
// fake product server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "main/config.h"
#include "main/lifecycle.h"
#include "main/menu.h"
#include "main/server.h"
#include "platform/process.h"
#include "platform/system_programs.h"
#include "support/peer.h"
#include "support/results.h"
#include "support/server_fixture.h"

namespace quillmere {
namespace {

using testing::ServerFixture;
using testing::succeeded;

void deliver_events(ServerFixture& s) {
  s.fx.shell.set_event_handler(
      [&s](const platform::RunEvent& event) { handle_run_event(s.fx.app, event); });
}

TEST(Lifecycle, EventsTable) {
  ServerFixture s;
  deliver_events(s);
  s.env.set("QUILLMERE_NO_OPEN", "1");
  const App& app = s.fx.app;
  auto quitting = [&] { return is_quitting(app.server()); };

  // The last window closed: the program stays in the menu bar.
  EXPECT_TRUE(s.fx.shell.fire(platform::ExitRequestedEvent{}));
  EXPECT_FALSE(quitting());

  s.fx.shell.fire(platform::WindowDestroyedEvent{"other"});
  EXPECT_TRUE(s.fx.shell.policy_changes.empty());
  s.fx.shell.fire(platform::WindowDestroyedEvent{"main"});
  EXPECT_EQ(s.fx.shell.policy_changes,
            std::vector<platform::ActivationPolicy>{platform::ActivationPolicy::Accessory});

  // An exit request with a code proceeds and stops the launched server.
  ASSERT_TRUE(succeeded(s.fx.on_worker([&] { return launch_server(app); })));
  ASSERT_EQ(s.live_servers().size(), 1u);
  EXPECT_FALSE(s.fx.shell.fire(platform::ExitRequestedEvent{0}));
  EXPECT_TRUE(quitting());
  EXPECT_TRUE(s.live_servers().empty());
  // Once quitting, a request without a code proceeds too.
  EXPECT_FALSE(s.fx.shell.fire(platform::ExitRequestedEvent{}));
  s.fx.shell.fire(platform::ExitEvent{});
}

TEST(Lifecycle, ReopenOpensTheInterface) {
  ServerFixture s;
  deliver_events(s);
  s.fx.shell.fire(platform::ReopenEvent{});
  s.fx.shell.pump();
  EXPECT_TRUE(s.fx.shell.has_window("main"));
}

TEST(Lifecycle, ExitEventStopsTheServer) {
  ServerFixture s;
  deliver_events(s);
  ASSERT_TRUE(succeeded(s.fx.on_worker([&] { return launch_server(s.fx.app); })));
  ASSERT_EQ(s.live_servers().size(), 1u);
  s.fx.shell.fire(platform::ExitEvent{});
  EXPECT_TRUE(is_quitting(s.fx.app.server()));
  EXPECT_TRUE(s.live_servers().empty());
}

// Waits until the recording open program has been run `n` times.
std::vector<std::vector<std::string>> open_calls(ServerFixture& s, size_t n) {
  s.fx.shell.run_until([&] { return s.open.calls().size() >= n; }, std::chrono::seconds(5));
  return s.open.calls();
}

TEST(Commands, ShowAndLog) {
  ServerFixture s;
  ASSERT_TRUE(testing::succeeded(save_config(Config{})));
  handle_menu_event(s.fx.app, "show");  // nothing chosen yet: nothing happens
  ASSERT_TRUE(testing::succeeded(save_config(Config{"/Volumes/My Disk/Images", {}, {}})));
  handle_menu_event(s.fx.app, "show");
  handle_menu_event(s.fx.app, "log");
  // The two runs are not waited for, so they may be recorded in either order.
  auto calls = open_calls(s, 2);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"-a", "Console", s.data + "/server.log"},
                                                          {"/Volumes/My Disk/Images"}}));
}

TEST(Commands, QuitStopsOwnServerAndExits) {
  ServerFixture s;
  deliver_events(s);
  ASSERT_TRUE(succeeded(s.fx.on_worker([&] { return launch_server(s.fx.app); })));
  ASSERT_EQ(s.live_servers().size(), 1u);
  std::thread watcher([&] { watch_server(s.fx.app); });
  handle_menu_event(s.fx.app, "quit");
  s.fx.shell.pump();
  watcher.join();
  EXPECT_TRUE(s.live_servers().empty());
  EXPECT_EQ(s.fx.shell.exit_code(), 0);
  // The stop was asked for, so the watcher neither logged nor restarted it.
  EXPECT_EQ(testing::read_text(s.data + "/server.log").find("[Quillmere app]"), std::string::npos);
}

// A server that was already running is someone else's: a quit leaves it
// running, unsignalled and unasked.
TEST(Commands, QuitLeavesAnAdoptedServerAlone) {
  ServerFixture s;
  deliver_events(s);
  s.env.set("FAKE_REQUESTS_OUT", s.tmp / "requests");
  // Started by the test, not by the app.
  process::LaunchOptions options;
  options.program = QUILLMERE_NODE;
  options.args = {s.server_dir + "/app/api_server_queue.mjs"};
  options.env = {{"PORT", std::to_string(s.port)}};
  auto outside = process::spawn(options);
  ASSERT_TRUE(outside.ok()) << outside.error();
  ASSERT_TRUE(s.fx.wait_until([&] { return s.ours_answers(); }));
  ASSERT_TRUE(succeeded(s.fx.on_worker([&] { return launch_server(s.fx.app); })));
  ASSERT_EQ(read_status(s.fx.app.server()), ServerStatus::Existing);
  ASSERT_EQ(s.live_servers(), std::vector<pid_t>{outside->pid()});
  const std::string asked = testing::read_text(s.tmp / "requests");

  handle_menu_event(s.fx.app, "quit");
  s.fx.shell.pump();
  EXPECT_EQ(s.fx.shell.exit_code(), 0);
  EXPECT_EQ(s.live_servers(), std::vector<pid_t>{outside->pid()});
  EXPECT_EQ(testing::read_text(s.tmp / "signals"), "");
  EXPECT_EQ(testing::read_text(s.tmp / "requests"), asked);
  EXPECT_TRUE(s.ours_answers());

  const process::StopStep kill[] = {{process::StopSignal::Kill, process::kUntilEnded}};
  outside->stop(kill);
}

TEST(Commands, UnknownIdsDoNothing) {
  ServerFixture s;
  for (const char* id : {"status", "separator-2", "", "QUIT"}) handle_menu_event(s.fx.app, id);
  s.fx.shell.pump();
  EXPECT_FALSE(s.fx.shell.exit_code());
  EXPECT_TRUE(s.fx.shell.windows.empty());
  EXPECT_FALSE(is_quitting(s.fx.app.server()));
}

}  // namespace
}  // namespace quillmere
