#include "main/main_window.h"

#include <gtest/gtest.h>

#include "main/server.h"
#include "platform/objc/appkit.h"
#include "platform/objc/webkit.h"
#include "platform/system_programs.h"
#include "support/app_fixture.h"
#include "support/fake_program.h"
#include "support/recorded_calls.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using platform::ActivationPolicy;
using testing::Calls;
using Policies = std::vector<ActivationPolicy>;

// The in-memory shell makes a web view for each window, whose delegate is of
// one class for the whole test, as the real shell's is for the process.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_system_programs({"/nonexistent/osascript", open.path(), "/nonexistent/plutil"});
    env.unset("QUILLMERE_NO_OPEN");
    env.unset("QUILLMERE_PORT");
    env.set("HOME", tmp / "home");
    fx.shell.make_webview = [this](const std::string&) {
      auto view = objc::Ref<objc::WKWebView>::adopt(objc::WKWebView::new_());
      view->setUIDelegate(delegate.get());
      views.push_back(view);
      return static_cast<platform::NativeWebView>(view.get());
    };
  }
  void TearDown() override { objc::set_alert_presenter({}); }

  platform::MemoryShell::Window& window() { return fx.shell.windows.at("main"); }
  bool panels_installed() {
    for (auto s :
         {objc::kAlertPanelSelector, objc::kConfirmPanelSelector, objc::kTextInputPanelSelector}) {
      if (!objc::instancesRespondToSelector(delegate_class, objc::sel_registerName(s))) {
        return false;
      }
    }
    return true;
  }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  testing::FakeProgram open{tmp.path(), "open"};
  testing::AppFixture fx;
  objc::Class delegate_class = objc::make_class("MainWindowTestDelegate");
  objc::Ref<objc::Object> delegate =
      objc::Ref<objc::Object>::adopt(objc::make_object(delegate_class));
  std::vector<objc::Ref<objc::WKWebView>> views;
};

TEST_F(MainWindow, NoOpenEvenEmptySuppressesItFromAnyThread) {
  env.set("QUILLMERE_NO_OPEN", "");
  open_ui(fx.app);
  fx.on_worker([&] { open_ui(fx.app); });
  fx.shell.pump();
  EXPECT_EQ(fx.shell.windows_created, 0);
  EXPECT_TRUE(fx.shell.policy_changes.empty());
}

TEST_F(MainWindow, TwoOpensInARowMakeOneWindow) {
  fx.on_worker([&] {
    open_ui(fx.app);
    open_ui(fx.app);
  });
  fx.shell.pump();
  ASSERT_EQ(fx.shell.windows_created, 1);
  const auto& spec = window().spec;
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url, "http://localhost:50109/demo");
  EXPECT_EQ(spec.title, "Quillmere");
  EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(1440.0, 960.0));
  EXPECT_EQ(std::make_pair(spec.min_width, spec.min_height), std::make_pair(760.0, 560.0));
  EXPECT_TRUE(spec.centered);
  EXPECT_TRUE(spec.on_navigation && spec.on_new_window && spec.on_download);
  EXPECT_EQ(fx.shell.policy_changes, Policies{ActivationPolicy::Regular});
  EXPECT_EQ(window().focus_count, 2);
  EXPECT_TRUE(panels_installed());
}

TEST_F(MainWindow, AnExistingWindowIsBroughtBackAsItIs) {
  show_main_window(fx.app);
  fx.shell.pump();
  window().minimized = true;
  window().visible = false;
  env.set("QUILLMERE_PORT", "8001");
  show_main_window(fx.app);
  fx.shell.pump();
  EXPECT_EQ(fx.shell.windows_created, 1);
  EXPECT_FALSE(window().minimized);
  EXPECT_TRUE(window().visible);
  EXPECT_EQ(window().focus_count, 2);
  EXPECT_EQ(window().spec.url, "http://localhost:50109/demo");
  EXPECT_EQ(fx.shell.policy_changes, Policies{ActivationPolicy::Regular});
}

TEST_F(MainWindow, ThePortComesFromTheEnvironment) {
  env.set("QUILLMERE_PORT", "8000");
  EXPECT_EQ(base_address(), "http://localhost:8000");
  EXPECT_EQ(page_address(), "http://localhost:8000/demo");
  show_main_window(fx.app);
  fx.shell.pump();
  const auto& spec = window().spec;
  EXPECT_EQ(spec.url, "http://localhost:8000/demo");
  // The handler holds the base address of its own: the port changing later does not move it.
  env.set("QUILLMERE_PORT", "9000");
  EXPECT_TRUE(spec.on_navigation({"http://localhost:8000/", "http"}));
  EXPECT_FALSE(spec.on_navigation({"http://localhost:9000/demo", "http"}));
  Calls calls = testing::wait_for_calls(open, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"http://localhost:9000/demo"});
}

TEST_F(MainWindow, AWindowThatCannotBeMadeOpensTheBaseAddressThroughChrome) {
  env.set("QUILLMERE_PORT", "8000");
  fx.shell.window_creation_result = [](const platform::WindowSpec&) -> Status {
    return "no display";
  };
  // Searched the Mac's way, which finds no shortcut and no Chrome on this
  // system whatever browsers it has: the default browser gets the page.
  platform::set_chrome_form(platform::ChromeForm::AppBundles);
  show_main_window(fx.app);
  fx.shell.pump();
  platform::set_chrome_form(platform::ChromeForm::DesktopEntries);
  EXPECT_TRUE(fx.shell.windows.empty());
  EXPECT_TRUE(fx.shell.policy_changes.empty());
  Calls calls = testing::settled_calls(open, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"http://localhost:8000/demo"});
}

TEST_F(MainWindow, OpeningAfterCloseMakesAFreshWindowWithWorkingPanels) {
  show_main_window(fx.app);
  fx.shell.pump();
  fx.shell.close_window("main");
  show_main_window(fx.app);
  fx.shell.pump();
  EXPECT_EQ(fx.shell.windows_created, 2);
  EXPECT_EQ(fx.shell.policy_changes,
            (Policies{ActivationPolicy::Regular, ActivationPolicy::Regular}));
  EXPECT_EQ(window().focus_count, 1);
  ASSERT_EQ(views.size(), 2u);
  objc::set_alert_presenter([](objc::NSAlert&) { return objc::NSAlertFirstButtonReturn; });
  EXPECT_TRUE(objc::run_confirm_panel(views[1].get(), "again?"));
}

TEST_F(MainWindow, APictureOpensTheWindowThereOrTakesTheOpenWindowThere) {
  fx.on_worker([&] { open_picture(fx.app, "a b#1.png"); });
  fx.shell.pump();
  ASSERT_EQ(fx.shell.windows_created, 1);
  EXPECT_EQ(window().spec.url, "http://localhost:50109/demo#open=a%20b%231.png");
  EXPECT_TRUE(window().focused);
  EXPECT_TRUE(panels_installed());

  // The open window goes there, in front, without a second one.
  window().focused = false;
  window().minimized = true;
  open_picture(fx.app, "caf\u00e9 (2).png");
  fx.shell.pump();
  EXPECT_EQ(fx.shell.windows_created, 1);
  EXPECT_EQ(window().loaded_urls,
            std::vector<std::string>{"http://localhost:50109/demo#open=caf%C3%A9%20(2).png"});
  EXPECT_FALSE(window().minimized);
  EXPECT_TRUE(window().focused);

  // No picture: the window as it is.
  open_picture(fx.app, "");
  fx.shell.pump();
  EXPECT_EQ(window().loaded_urls.size(), 1u);
  EXPECT_EQ(window().focus_count, 3);

  env.set("QUILLMERE_NO_OPEN", "");
  fx.shell.close_window("main");
  open_picture(fx.app, "x.png");
  fx.shell.pump();
  EXPECT_EQ(fx.shell.windows_created, 1);
}

}  // namespace
}  // namespace quillmere
