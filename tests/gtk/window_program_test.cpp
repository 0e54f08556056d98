// The launcher's side of its window programs: a program from another build,
// or one that ends or hangs, is refused or ended and the loop goes on; what a
// window program sends can do no more than the menu's own items; and no
// window program outlives the loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "gtk/fake_tray.h"
#include "gtk/gtk_test_support.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/window_protocol.h"
#include "support/results.h"
#include "support/test_env.h"

namespace quillmere::platform {
namespace {

using gtktest::describe;
using gtktest::stay_when_the_last_window_closes;
using gtktest::wait_until;
using testing::failure;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// This process's children whose name begins with `name`, not yet ended.
std::vector<pid_t> children(const std::string& name) {
  return testing::children(::getpid(), name);
}

WindowSpec window() {
  WindowSpec spec;
  spec.label = "main";
  spec.url = kFallbackPageUrl;
  spec.title = "Quillmere";
  spec.width = 800;
  spec.height = 600;
  return spec;
}

LinuxShellOptions options(const std::string& id, const std::string& program) {
  LinuxShellOptions o;
  o.application_id = id;
  o.window_program = program;
  o.fallback_page = FallbackPage{"<!doctype html><title>Fallback</title>", "text/html"};
  return o;
}

TEST(WindowProgram, AnotherBuildOrOneThatEndsOrIsMissingIsRefusedAndLeavesNothing) {
  struct Case {
    const char* mode;
    std::string program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other-build", FAKE_WINDOW,
       std::string("the window program was refused: it is from another build (0.0.1+elsewhere, "
                   "this is ") +
           window_protocol::build_id() + ")"},
      {"crash", FAKE_WINDOW, "the window program failed: it ended without answering"},
      {"", "/nonexistent/quillmere-window",
       "couldn't start the window program /nonexistent/quillmere-window: No such file or "
       "directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::ScopedEnv env;
    env.set("FAKE_WINDOW", c.mode);
    LinuxShell shell(options("app.quillmere.test.refused", c.program));
    Strings events;
    Status created;
    bool has_window = true;
    size_t left = 1;
    auto result = shell.run(
        [&](Shell& s) -> Status {
          created = s.create_window(window());
          has_window = s.has_window("main");
          left = children("fake_window").size();
          s.post([&] { shell.request_exit(0); });
          return {};
        },
        [&](const RunEvent& e) { events.push_back(describe(e)); });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(failure(created), c.error);
    EXPECT_FALSE(has_window);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(events, (Strings{"exit-requested 0", "exit"}));
  }
}

// Only what the menu itself could do: the one key the window was given
// chooses its item, and a row of the tray's menu that can be chosen is; the
// window hears back how a row stands. Nothing else the window sends is acted on.
TEST(WindowProgram, WhatTheWindowSendsIsInputAndOnlyItsOwnKeysAndRowsChooseItems) {
  testing::TempDir tmp;
  const std::string log = tmp / "window.log";
  testing::ScopedEnv env;
  env.set("FAKE_WINDOW", "hostile");
  env.set("FAKE_WINDOW_LOG", log);
  LinuxShell shell(options("app.quillmere.test.hostile", FAKE_WINDOW));
  gtktest::FakeTray tray;
  ASSERT_TRUE(tray.own(true));
  Strings events, chosen;
  Status created;
  std::thread worker;
  bool gone = false;
  size_t left_after_run = 1;
  ::testing::internal::CaptureStderr();
  auto result = shell.run(
      [&](Shell& s) -> Status {
        auto item = [&](MenuItemSpec spec) { return *s.create_item(spec); };
        MenuItem status = item({MenuItemKind::Text, "status", "Running", false, "", false});
        MenuItem separator = item({MenuItemKind::Separator, "", "", true, "", false});
        MenuItem login = item({MenuItemKind::Check, "login", "Start at login", true, "", false});
        (void)item({MenuItemKind::Text, "hidden", "Not in the menu", true, "", false});
        MenuItem quit =
            item({MenuItemKind::Text, "quit", "Quit Quillmere", true, "CmdOrCtrl+Q", false});
        auto menu = s.create_menu({status, separator, login, quit});
        if (!menu.ok()) return menu.error();
        TrayIconSpec icon;
        icon.id = "hostile";
        icon.image = RgbaImage{1, 1, {0, 0, 0, 255}};
        icon.menu = *menu;
        icon.on_menu_event = [&](const std::string& id) { chosen.push_back(id); };
        if (Status st = s.create_tray_icon(std::move(icon)); !st.ok()) return st;
        worker = std::thread([&] {
          // With the tray there, the window's end leaves the program running.
          ASSERT_TRUE(wait_until(shell, [&] { return !tray.registered().empty(); }));
          (void)shell.run_on_main([&] { created = shell.create_window(window()); });
          gone = wait_until(shell, [&] { return !shell.has_window("main"); });
          shell.request_exit(0);
        });
        return {};
      },
      [&](const RunEvent& e) {
        events.push_back(describe(e));
        stay_when_the_last_window_closes(e);
      });
  worker.join();
  const std::string said = ::testing::internal::GetCapturedStderr();
  left_after_run = children("fake_window").size();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(gone);
  // A body that does not read as its name's is said, once a name; a name
  // the launcher does not handle is not its to speak of.
  auto times = [&said](const std::string& text) {
    size_t n = 0;
    for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) ++n;
    return n;
  };
  for (const char* name : {"key", "choose", "navigation"}) {
    EXPECT_EQ(times(std::string("Quillmere: the window program sent a \"") + name +
                    "\" message that does not read as one; ignored\n"),
              1u)
        << name << " in:\n"
        << said;
  }
  EXPECT_EQ(times("run-command"), 0u) << said;
  EXPECT_EQ(chosen, (Strings{"login", "quit", "quit"}));
  EXPECT_EQ(events, (Strings{"destroyed main", "exit-requested none", "exit-requested 0", "exit"}));
  EXPECT_EQ(left_after_run, 0u);
  // The check row chosen from the window came back checked.
  EXPECT_NE(testing::read_text(log).find(window_protocol::MenuRowChange::kName), std::string::npos)
      << testing::read_text(log);
}

// Without a tray the window is the way in: the program is asked to show it
// once no tray has come within the grace, or once the tray has gone, and the
// last window closing ends the program. A tray that is there holds it.
TEST(WindowProgram, WithoutATrayTheWindowIsShownAndClosingItEndsTheProgram) {
  struct Case {
    const char* name;
    bool tray_at_start;
    bool tray_leaves;
    Strings events;
  };
  const std::vector<Case> cases = {
      {"no tray", false, false, {"reopen", "destroyed main", "exit-requested 0", "exit"}},
      {"a tray",
       true,
       false,
       {"destroyed main", "exit-requested none", "exit-requested 0", "exit"}},
      {"the tray leaves", true, true, {"reopen", "destroyed main", "exit-requested 0", "exit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    env.set("FAKE_WINDOW", "close");
    LinuxShellOptions o = options("app.quillmere.test.notray", FAKE_WINDOW);
    o.no_tray_grace = 300ms;
    LinuxShell shell(o);
    gtktest::FakeTray tray;
    if (c.tray_at_start) {
      ASSERT_TRUE(tray.own(true));
    }
    Strings events;
    std::thread worker;
    auto result = shell.run(
        [&](Shell& s) -> Status {
          MenuItem quit = *s.create_item({MenuItemKind::Text, "quit", "Quit", true, "", false});
          TrayIconSpec icon;
          icon.id = "notray";
          icon.image = RgbaImage{1, 1, {0, 0, 0, 255}};
          icon.menu = *s.create_menu({quit});
          if (Status st = s.create_tray_icon(std::move(icon)); !st.ok()) return st;
          worker = std::thread([&] {
            if (!c.tray_at_start) return;
            ASSERT_TRUE(wait_until(shell, [&] { return !tray.registered().empty(); }));
            if (c.tray_leaves) {
              ASSERT_TRUE(tray.own(false));
            } else {
              // Held by the tray, as long as the grace and more.
              std::this_thread::sleep_for(1s);
              (void)shell.run_on_main([&] { (void)shell.create_window(window()); });
              (void)wait_until(shell, [&] { return !shell.has_window("main"); });
              shell.request_exit(0);
            }
          });
          return {};
        },
        [&](const RunEvent& e) {
          events.push_back(describe(e));
          if (std::holds_alternative<ReopenEvent>(e)) (void)shell.create_window(window());
          // Only the case whose tray stays keeps the program; otherwise a
          // request the shell left without a code would end it here.
          if (c.tray_at_start && !c.tray_leaves) stay_when_the_last_window_closes(e);
        });
    worker.join();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(children("fake_window").empty());
  }
}

// A window program that stops answering is ended; the loop never waited.
TEST(WindowProgram, AHungWindowIsEndedWhileTheLoopGoesOn) {
  testing::ScopedEnv env;
  env.set("FAKE_WINDOW", "hang");
  LinuxShellOptions o = options("app.quillmere.test.hang", FAKE_WINDOW);
  o.window_answer_bound = 2s;
  LinuxShell shell(o);
  Strings events;
  Status created;
  std::thread worker;
  bool ended = false;
  int answered_meanwhile = 0;
  size_t left = 1;
  auto result = shell.run(
      [&](Shell& s) -> Status {
        created = s.create_window(window());
        worker = std::thread([&] {
          ended = wait_until(
              shell,
              [&] {
                ++answered_meanwhile;
                return !shell.has_window("main");
              },
              60s);
          // Its window is gone at once; the program is killed from the loop
          // right after, and ends a moment later.
          (void)wait_until(
              shell, [&] { return children("fake_window").empty(); }, 10s);
          left = children("fake_window").size();
          shell.request_exit(0);
        });
        return {};
      },
      [&](const RunEvent& e) {
        events.push_back(describe(e));
        stay_when_the_last_window_closes(e);
      });
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(ended);
  EXPECT_GT(answered_meanwhile, 5);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(events, (Strings{"destroyed main", "exit-requested none", "exit-requested 0", "exit"}));
}

// "Open Quillmere" chosen while the window hangs is for a window that
// answers: once the hung one is ended, the program is asked for a fresh one
// (as by a second start) rather than told the last window closed. A window
// that answered after being shown, and hung later, is only ended.
TEST(WindowProgram, AnOpenAskedOfAHungWindowAsksForAFreshOne) {
  const std::pair<const char*, Strings> cases[] = {
      {"hang", {"destroyed main", "reopen", "exit-requested 0", "exit"}},
      {"hang-later", {"destroyed main", "exit-requested none", "exit-requested 0", "exit"}},
  };
  for (const auto& [mode, expected] : cases) {
    SCOPED_TRACE(mode);
    testing::ScopedEnv env;
    env.set("FAKE_WINDOW", mode);
    LinuxShellOptions o = options("app.quillmere.test.hang-open", FAKE_WINDOW);
    o.window_answer_bound = 2s;
    LinuxShell shell(o);
    Strings events;
    Status created;
    std::thread worker;
    bool ended = false;
    auto result = shell.run(
        [&](Shell& s) -> Status {
          created = s.create_window(window());
          (void)s.show_window("main");
          worker = std::thread([&] {
            ended = wait_until(
                shell, [&] { return !shell.has_window("main"); }, 60s);
            // What the lifecycle heard of it is delivered on the main thread
            // before this wait sees the window gone.
            shell.run_on_main([] {});
            shell.request_exit(0);
          });
          return {};
        },
        [&](const RunEvent& e) {
          events.push_back(describe(e));
          stay_when_the_last_window_closes(e);
        });
    worker.join();
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_TRUE(ended);
    EXPECT_EQ(events, expected);
  }
}

// The bundle's own window program is this build's; a killed one is a closed
// window, the next one starts afresh, and none outlives the loop.
TEST(WindowProgram, TheRealOneKilledIsAClosedWindowAndNoneOutlivesTheLoop) {
  LinuxShell shell(options("app.quillmere.test.real", QUILLMERE_WINDOW_PROGRAM));
  Strings events;
  Status created, again;
  std::thread worker;
  std::vector<pid_t> first, second;
  bool gone = false, back = false;
  auto result = shell.run(
      [&](Shell& s) -> Status {
        created = s.create_window(window());
        first = children("quillmere-window");
        worker = std::thread([&] {
          if (first.size() == 1) {
            ::kill(first[0], SIGKILL);
            gone = wait_until(shell, [&] { return !shell.has_window("main"); });
            shell.run_on_main([&] {
              again = shell.create_window(window());
              back = shell.has_window("main");
              second = children("quillmere-window");
            });
          }
          shell.request_exit(0);
        });
        return {};
      },
      [&](const RunEvent& e) {
        events.push_back(describe(e));
        stay_when_the_last_window_closes(e);
      });
  worker.join();
  const std::vector<pid_t> left = children("quillmere-window");
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(back);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(events, (Strings{"destroyed main", "exit-requested none", "exit-requested 0", "exit"}));
}

}  // namespace
}  // namespace quillmere::platform
