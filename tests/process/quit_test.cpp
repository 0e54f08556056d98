// Quitting ends everything the program started, whatever it was doing: the
// dialogs still on screen, a server a restart is stopping, and it shows no
// failure for launches that gave up because of the quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "main/applescript.h"
#include "main/config.h"
#include "main/image_folder.h"
#include "main/lifecycle.h"
#include "main/server.h"
#include "main/startup.h"
#include "platform/system_programs.h"
#include "support/results.h"
#include "support/server_fixture.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::ServerFixture;
using testing::succeeded;

Status start(ServerFixture& s) {
  return s.fx.on_worker([&] { return launch_server(s.fx.app); });
}

bool alive(pid_t pid) {
  std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] != 'Z';
}

// A dialog runner that notes its pid and waits for an answer that never comes.
std::string unanswered_dialog(const std::string& dir) {
  std::string path = dir + "/osascript-waits";
  testing::write_text(path, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

pid_t wait_for_pid_file(ServerFixture& s, const std::string& file) {
  EXPECT_TRUE(s.fx.wait_until([&] { return !testing::read_text(file).empty(); }, 10s));
  std::string text = testing::read_text(file);
  return text.empty() ? -1 : std::stoi(text);
}

TEST(Quit, ClosesTheDialogsStillOnScreen) {
  ServerFixture s;
  std::string dialog = unanswered_dialog(s.tmp.path());
  platform::set_system_programs({dialog, s.open.path(), s.tmp / "plutil"});
  auto alert = std::async(std::launch::async, [] { show_alert("Title", "message"); });
  pid_t pid = wait_for_pid_file(s, dialog + ".pid");
  ASSERT_GT(pid, 0);

  handle_run_event(s.fx.app, platform::ExitRequestedEvent{0, nullptr});
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(alert.wait_for(10s), std::future_status::ready);

  // A dialog asked for after the quit is ended as soon as it starts.
  std::filesystem::remove(dialog + ".pid");
  auto late = std::async(std::launch::async, [] { return run_osascript("late"); });
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), std::nullopt);
}

// Quit comes while "Restart the server" is still waiting for a server that
// ignores SIGTERM: the quit does not return before that server is gone, and
// the restart, seeing the quit, starts nothing and reports nothing.
TEST(Quit, EndsTheServerARestartIsStopping) {
  ServerFixture s("ignore-term");
  ASSERT_TRUE(succeeded(start(s)));
  pid_t pid = s.child()->pid;
  auto restart = std::async(std::launch::async, [&] { restart_command(s.fx.app); });
  ASSERT_TRUE(s.fx.wait_until([&] { return !s.child(); }, 10s));

  handle_run_event(s.fx.app, platform::ExitEvent{});
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(s.live_servers().empty());

  s.fx.finish(restart, 30s);
  EXPECT_TRUE(s.live_servers().empty());
  EXPECT_FALSE(s.child());
  EXPECT_TRUE(s.osascript.calls().empty());
}

// The watcher found the server stopped but waited for the launch lock while
// the user quit: once it gets the lock it starts nothing and shows nothing.
TEST(Quit, WatcherWaitingForTheLaunchLockStartsNothing) {
  ServerFixture s;
  ASSERT_TRUE(succeeded(start(s)));
  std::thread watcher;
  {
    LaunchLock held(s.fx.app.server());
    ::kill(s.child()->pid, SIGKILL);
    watcher = std::thread([&] { watch_server(s.fx.app); });
    // Past its first 2-second pass: it now waits for the lock.
    s.fx.shell.run_until([] { return false; }, 3s);
    s.fx.records.server->quitting.set();
  }
  auto joined = std::async(std::launch::async, [&] { watcher.join(); });
  s.fx.finish(joined, 30s);
  EXPECT_TRUE(s.live_servers().empty());
  EXPECT_TRUE(s.osascript.calls().empty());
}

// Launches that give up because the user quit are no failures to show.
TEST(Quit, CallersShowNoFailureOnceQuitting) {
  {
    ServerFixture s;
    s.fx.records.server->quitting.set();
    s.fx.on_worker([&] { startup_worker(s.fx.app, false); });
    EXPECT_TRUE(s.osascript.calls().empty());
    EXPECT_FALSE(s.fx.shell.has_window("main"));
    EXPECT_TRUE(s.live_servers().empty());
  }
  {
    ServerFixture s;
    s.fx.records.server->quitting.set();
    s.osascript.answer(0, s.tmp / "elsewhere\n");
    s.fx.on_worker([&] { change_image_folder(s.fx.app); });
    EXPECT_EQ(s.osascript.calls().size(), 1u);  // the chooser, and no alert after it
    EXPECT_TRUE(s.live_servers().empty());
  }
  {
    ServerFixture s;
    s.fx.records.server->quitting.set();
    s.fx.on_worker([&] { restart_command(s.fx.app); });
    EXPECT_TRUE(s.osascript.calls().empty());
    EXPECT_TRUE(s.live_servers().empty());
  }
}

// A quit waits for every process held outside `child` and returns once the
// last is let go; once quitting, nothing new is counted to be launched, while
// a process taken out to be stopped still is.
TEST(QuitState, WaitEndsWhenTheLastProcessInHandIsReleased) {
  QuitState state;
  std::optional<QuitState::InHand> launching = state.hold_unless_set();
  ASSERT_TRUE(launching.has_value());
  std::optional<QuitState::InHand> stopping = state.hold();
  state.set();
  EXPECT_TRUE(state.is_set());
  EXPECT_FALSE(state.hold_unless_set().has_value());

  auto quit = std::async(std::launch::async, [&] { state.wait_until_released(); });
  EXPECT_EQ(quit.wait_for(100ms), std::future_status::timeout);
  launching.reset();
  EXPECT_EQ(quit.wait_for(100ms), std::future_status::timeout);
  std::optional<QuitState::InHand> taken_out = state.hold();
  stopping.reset();
  EXPECT_EQ(quit.wait_for(100ms), std::future_status::timeout);
  taken_out.reset();
  EXPECT_EQ(quit.wait_for(10s), std::future_status::ready);
  // With nothing in hand a quit does not wait at all.
  state.wait_until_released();
}

}  // namespace
}  // namespace quillmere
