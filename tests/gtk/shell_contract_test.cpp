// The shell's contract, kept by both backends alike: the GTK shell the program
// runs on and the in-memory shell its unit tests run on. Each case runs once
// from the main thread and once from a worker, so a backend that accepted a
// main-thread-only call from another thread (and a unit test that would then
// miss such a slip in the program) fails here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/linux/linux_shell.h"
#include "platform/memory/memory_shell.h"

namespace quillmere::platform {
namespace {

using namespace std::chrono_literals;

// Runs a scenario on a shell with its loop running: `start` runs on the main
// thread, and the loop keeps going until `done` holds (or a time limit).
struct MemoryBackend {
  MemoryShell shell;
  bool run(const std::function<void(Shell&)>& start, const std::function<bool()>& done) {
    start(shell);
    return shell.run_until(done, 20s);
  }
};

struct LinuxBackend {
  LinuxShell shell{[] {
    static std::atomic<int> n{0};
    LinuxShellOptions options;
    options.application_id = "app.quillmere.test.contract" + std::to_string(n++);
    return options;
  }()};
  bool run(const std::function<void(Shell&)>& start, const std::function<bool()>& done) {
    std::atomic<bool> held{false};
    std::thread ender;
    auto result = shell.run(
        [&](Shell& s) -> Status {
          start(s);
          ender = std::thread([&] {
            for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
            held = done();
            shell.request_exit(0);
          });
          return {};
        },
        [](const RunEvent&) {});
    if (ender.joinable()) ender.join();
    return result.ok() && held;
  }
};

enum class Caller { Main, Worker };

// Runs `setup` on the main thread, then `calls` from the caller's thread,
// while the loop runs; true once the calls are done.
template <class Backend>
bool from(Caller caller, Backend& backend, const std::function<void(Shell&)>& setup,
          const std::function<void(Shell&)>& calls) {
  std::atomic<bool> finished{false};
  std::thread worker;
  bool ran = backend.run(
      [&](Shell& s) {
        setup(s);
        if (caller == Caller::Main) {
          calls(s);
          finished = true;
        } else {
          worker = std::thread([&] {
            calls(s);
            finished = true;
          });
        }
      },
      [&] { return finished.load(); });
  if (worker.joinable()) worker.join();
  return ran;
}

template <class Backend>
bool from(Caller caller, Backend& backend, const std::function<void(Shell&)>& calls) {
  return from(
      caller, backend, [](Shell&) {}, calls);
}

template <class Backend>
class ShellContract : public ::testing::Test {};

using Backends = ::testing::Types<MemoryBackend, LinuxBackend>;
TYPED_TEST_SUITE(ShellContract, Backends);

const Caller kCallers[] = {Caller::Main, Caller::Worker};
const char* name(Caller c) {
  return c == Caller::Main ? "from the main thread" : "from a worker";
}

TYPED_TEST(ShellContract, TasksRunOnTheMainThreadAndRunOnMainWaitsForIt) {
  for (Caller caller : kCallers) {
    SCOPED_TRACE(name(caller));
    TypeParam backend;
    std::atomic<bool> posted_on_main{false}, posted_ran{false};
    bool waited_on_main = false, waited_ran_before_return = false, run_result = false;
    ASSERT_TRUE(from(caller, backend, [&](Shell& s) {
      EXPECT_EQ(s.on_main_thread(), caller == Caller::Main);
      EXPECT_TRUE(s.post([&] {
        posted_on_main = s.on_main_thread();
        posted_ran = true;
      }));
      bool ran = false;
      run_result = s.run_on_main([&] {
        waited_on_main = s.on_main_thread();
        ran = true;
      });
      waited_ran_before_return = ran;
    }));
    EXPECT_TRUE(posted_ran);
    EXPECT_TRUE(posted_on_main);
    EXPECT_TRUE(run_result);
    EXPECT_TRUE(waited_on_main);
    EXPECT_TRUE(waited_ran_before_return);
  }
}

TYPED_TEST(ShellContract, MenuItemsAreChangedFromAnyThreadOnTheMainThread) {
  for (Caller caller : kCallers) {
    SCOPED_TRACE(name(caller));
    TypeParam backend;
    MenuItem text, check;
    Status text_set, mark_set, missing;
    std::optional<bool> before, after;
    ASSERT_TRUE(from(
        caller, backend,
        [&](Shell& s) {
          text = *s.create_item({MenuItemKind::Text, "t", "T", true, "", false});
          check = *s.create_item({MenuItemKind::Check, "c", "C", true, "", false});
          ASSERT_TRUE(s.create_menu({text, check}).ok());
        },
        [&](Shell& s) {
          text_set = s.set_item_text(text, "Running");
          if (auto mark = s.item_checked(check); mark.ok()) before = *mark;
          mark_set = s.set_item_checked(check, true);
          if (auto mark = s.item_checked(check); mark.ok()) after = *mark;
          missing = s.set_item_text(MenuItem{99}, "x");
        }));
    EXPECT_TRUE(text_set.ok()) << text_set.error();
    EXPECT_TRUE(mark_set.ok()) << mark_set.error();
    EXPECT_EQ(before, false);
    EXPECT_EQ(after, true);
    // A bad item is the backend's own failure, carried back to the caller.
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.error(), kNotMainThread);
  }
}

TYPED_TEST(ShellContract, TheTooltipIsSetAndTheFocusAskedFromAnyThread) {
  for (Caller caller : kCallers) {
    SCOPED_TRACE(name(caller));
    TypeParam backend;
    Status before_icon, set;
    std::optional<bool> focused;
    ASSERT_TRUE(from(
        caller, backend,
        [&](Shell& s) {
          before_icon = s.set_tray_tooltip("too early");
          MenuItem quit = *s.create_item({MenuItemKind::Text, "quit", "Quit", true, "", false});
          TrayIconSpec tray;
          tray.id = "contract";
          tray.image = RgbaImage{1, 1, {0, 0, 0, 255}};
          tray.tooltip = "Quillmere";
          tray.menu = *s.create_menu({quit});
          ASSERT_TRUE(s.create_tray_icon(tray).ok());
        },
        [&](Shell& s) {
          set = s.set_tray_tooltip("Making 1 of 2");
          if (auto f = s.any_window_focused(); f.ok()) focused = *f;
        }));
    // No icon yet is the backend's own failure.
    EXPECT_FALSE(before_icon.ok());
    EXPECT_NE(before_icon.error(), kNotMainThread);
    EXPECT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(focused, false) << "no window, none focused";
  }
}

TYPED_TEST(ShellContract, MainThreadOnlyCallsFailElsewhere) {
  for (Caller caller : kCallers) {
    SCOPED_TRACE(name(caller));
    TypeParam backend;
    std::vector<std::string> refused;
    bool has_window = true;
    ASSERT_TRUE(from(caller, backend, [&](Shell& s) {
      auto note = [&](const char* call, const std::string& error) {
        if (error == kNotMainThread) refused.push_back(call);
      };
      auto item = s.create_item({MenuItemKind::Text, "x", "X", true, "", false});
      note("create_item", item.ok() ? "" : item.error());
      auto menu = s.create_menu({});
      note("create_menu", menu.ok() ? "" : menu.error());
      note("unminimize_window", s.unminimize_window("none").error());
      note("show_window", s.show_window("none").error());
      note("focus_window", s.focus_window("none").error());
      note("with_webview", s.with_webview("none", [](NativeWebView) {}).error());
      note("load_window_url", s.load_window_url("none", "http://localhost/").error());
      note("set_activation_policy", s.set_activation_policy(ActivationPolicy::Accessory).error());
      if (s.on_main_thread()) return;
      // Off the main thread these fail before they could build anything.
      TrayIconSpec tray;
      tray.id = "contract";
      note("create_tray_icon", s.create_tray_icon(tray).error());
      WindowSpec window;
      window.label = "main";
      note("create_window", s.create_window(window).error());
      has_window = s.has_window("main");
    }));
    if (caller == Caller::Main) {
      EXPECT_EQ(refused, std::vector<std::string>{});
    } else {
      EXPECT_EQ(refused, (std::vector<std::string>{
                             "create_item", "create_menu", "unminimize_window", "show_window",
                             "focus_window", "with_webview", "load_window_url",
                             "set_activation_policy", "create_tray_icon", "create_window"}));
      EXPECT_FALSE(has_window);
    }
  }
}

}  // namespace
}  // namespace quillmere::platform
