// The server's job lines followed from a pipe: what ended while nobody looked
// is said in notifications whose "Open" opens the window at the picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "main/main_window.h"
#include "main/notifications.h"
#include "platform/system_programs.h"
#include "support/app_fixture.h"
#include "support/fake_program.h"
#include "support/recorded_calls.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using Strings = std::vector<std::string>;

// The reader on a pipe this test writes to, with the in-memory shell's tray
// and window, and a recording osascript.
class FollowJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_system_programs({osascript.path(), open.path(), "/nonexistent/plutil"});
    env.unset("QUILLMERE_NO_OPEN");
    // The window's address is checked with port 50109 below, so a port set by whoever runs the
    // tests must not get in.
    env.unset("QUILLMERE_PORT");
    platform::TrayIconSpec icon;
    icon.id = "quillmere";
    icon.tooltip = "Quillmere";
    // The icon has to be there before the reader starts, since the reader changes its tooltip and
    // later puts "Quillmere" back.
    ASSERT_TRUE(fx.shell.create_tray_icon(std::move(icon)).ok());
    int ends[2];
    // Close-on-exec keeps the programs started meanwhile from inheriting the write end. An
    // inherited copy would hold the pipe open, and the reader would not see its end.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    write_end = Fd(ends[1]);
    // The descriptor is captured by value, as the array is gone once SetUp returns. The reader
    // owns the read end from here on; "/pics" is the folder that its file names are joined to.
    following = std::async(std::launch::async,
                           [this, fd = ends[0]] { follow_job_events(fx.app, Fd(fd), "/pics"); });
  }
  void TearDown() override {
    // The pipe is closed before the wait, because the reader ends only when its input does. The
    // future is not valid if SetUp failed before starting the reader.
    write_end.reset();
    if (following.valid()) fx.finish(following);
  }

  void say(const std::string& lines) {
    ASSERT_EQ(::write(write_end.get(), lines.data(), lines.size()),
              static_cast<ssize_t>(lines.size()));
  }
  // The server goes: the reader ends.
  void server_gone() {
    write_end.reset();
    fx.finish(following);
  }
  ::testing::AssertionResult notified(size_t n) {
    return fx.wait_until([&] { return osascript.calls().size() >= n; });
  }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  // The recorder also notes this variable for each run, which envs() gives back.
  testing::FakeProgram osascript{tmp.path(), "osascript", {"QUILLMERE_NOTIFICATION_IMAGE"}};
  testing::FakeProgram open{tmp.path(), "open"};
  testing::AppFixture fx;
  Fd write_end;
  // A future from std::async blocks in its destructor until the task ends. As the last member it
  // goes first, while fx still stands.
  std::future<void> following;
};

TEST_F(FollowJobs, WhatEndsTogetherIsOneNotificationAndItsOpenShowsThePicture) {
  // One answer for each run, in order: the first notification is left alone, the second has its
  // "Open" chosen.
  osascript.answer(0, "");
  osascript.answer(0, "Open\n");
  say(R"({"event":"queued","id":1,"kind":"image","prompt":"a fox"})"
      "\n"
      R"({"event":"queued","id":2,"kind":"image","prompt":"a heron"})"
      "\n"
      "not a line of the server's\n"
      R"({"event":"started","id":1,"kind":"image","prompt":"a fox"})"
      "\n"
      R"({"event":"finished","id":1,"kind":"image","prompt":"a fox","file":"a-fox.png"})"
      "\n");
  // The next ends a moment later, well within the gathering.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  say(R"({"event":"started","id":2,"kind":"image","prompt":"a heron"})"
      "\n"
      R"({"event":"finished","id":2,"kind":"image","prompt":"a heron","file":"a-heron.png"})"
      "\n");
  ASSERT_TRUE(notified(1));
  EXPECT_EQ(osascript.calls()[0],
            (Strings{"-e",
                     "display notification \"a fox\na heron\" with title \"Quillmere\" subtitle "
                     "\"2 images ready\""}));
  // With several pictures in one notification, the last to end is the one shown.
  EXPECT_EQ(osascript.envs()[0], Strings{"/pics/a-heron.png"});
  // Queueing job 1 gives "1 of 1" and queueing job 2 "1 of 2". The end of job 1 gives "2 of 2",
  // and the end of job 2 puts the name back. The starts change no text, so they add nothing.
  EXPECT_EQ(fx.shell.tooltip_changes,
            (Strings{"Making 1 of 1", "Making 1 of 2", "Making 2 of 2", "Quillmere"}));
  EXPECT_TRUE(fx.shell.windows.empty()) << "nobody chose Open";

  say(R"({"event":"started","id":3,"kind":"image","prompt":"a \"cat\" & co"})"
      "\n"
      R"({"event":"finished","id":3,"kind":"image","prompt":"a \"cat\" & co","file":"a cat #1.png"})"
      "\n");
  ASSERT_TRUE(notified(2));
  EXPECT_EQ(osascript.calls()[1][1],
            "display notification \"a \\\"cat\\\" & co\" with title \"Quillmere\" subtitle \"Image "
            "ready\"");
  ASSERT_TRUE(fx.wait_until([&] { return fx.shell.windows.count("main") == 1; }));
  // The space becomes %20 and the number sign %23, so that the file name stays one value behind
  // "#open=".
  EXPECT_EQ(fx.shell.windows.at("main").spec.url,
            "http://localhost:50109/demo#open=a%20cat%20%231.png");
  server_gone();
  EXPECT_EQ(osascript.calls().size(), 2u);
}

TEST_F(FollowJobs, NothingIsSaidWhileAWindowHasTheFocus) {
  show_main_window(fx.app);
  fx.shell.pump();
  ASSERT_TRUE(fx.shell.windows.at("main").focused);
  say(R"({"event":"started","id":1,"kind":"image","prompt":"a fox"})"
      "\n"
      R"({"event":"finished","id":1,"kind":"image","prompt":"a fox","file":"a-fox.png"})"
      "\n"
      R"({"event":"started","id":2,"kind":"video","prompt":"waves"})"
      "\n");
  // The third change comes from the start of job 2, so the end of job 1 was read while the window
  // still had the focus.
  ASSERT_TRUE(fx.wait_until([&] { return fx.shell.tooltip_changes.size() == 3; }));
  // The window loses the focus: what ends from now on is told.
  fx.shell.windows.at("main").focused = false;
  say(R"({"event":"failed","id":2,"kind":"video","prompt":"waves","reason":"broke"})"
      "\n");
  // The pipe closes right after the failure, and what was gathered must still be told.
  server_gone();
  auto calls = testing::settled_calls(osascript, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1],
            "display notification \"waves\nbroke\" with title \"Quillmere\" subtitle \"Couldn't "
            "make the video\"");
  // Job 2 shows as "1 of 1", not "2 of 2": the count begins anew once nothing is left to make.
  EXPECT_EQ(fx.shell.tooltip_changes,
            (Strings{"Making 1 of 1", "Quillmere", "Making 1 of 1", "Quillmere"}));
}

TEST_F(FollowJobs, TheTooltipGoesBackWhenTheServerGoesMidJob) {
  say(R"({"event":"started","id":1,"kind":"image","prompt":"a fox"})"
      "\n");
  // Waiting for the change makes sure the job has begun before the pipe closes.
  ASSERT_TRUE(fx.wait_until([&] { return fx.shell.tooltip_changes.size() == 1; }));
  server_gone();
  EXPECT_EQ(fx.shell.tooltip_changes, (Strings{"Making 1 of 1", "Quillmere"}));
  // A job cut off by the end of the pipe neither finished nor failed, so nothing is said about it.
  EXPECT_TRUE(osascript.calls().empty());
}

}  // namespace
}  // namespace quillmere
