// The real program from a bundle of its own, under a virtual display and a
// private session bus, driven the way a desktop panel drives it: over the
// tray menu's D-Bus interface. The bundle's system programs are recording fakes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "e2e/bundle_fixture.h"
#include "support/desktop_entry.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using e2e::count;
using e2e::eventually;
using e2e::kBusName;
using e2e::Program;

TEST_F(Program, MenuFollowsTheServerAndQuitStopsIt) {
  // The user's own choice of application for folders, over any the system has.
  testing::write_folder_handler(tmp / "desktop", "Files");
  env.emplace_back("XDG_DATA_HOME", tmp / "desktop/share");
  env.emplace_back("XDG_CONFIG_HOME", tmp / "desktop/config");
  pid = start();
  ASSERT_TRUE(eventually([&] { return menu().size() == 12; }));
  const std::vector<std::string> labels = {"Starting\u2026",
                                           "",
                                           "Open Quillmere",
                                           "Open in Chrome",
                                           "Show images in Files",
                                           "Change image folder\u2026",
                                           "",
                                           "Start at login",
                                           "Restart the server",
                                           "Open the log",
                                           "",
                                           "Quit Quillmere"};
  auto rows = menu();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].empty()) {
      EXPECT_EQ(rows[i].type, "separator") << i;
    } else if (i > 0) {
      EXPECT_EQ(rows[i].label, labels[i]) << i;
    }
  }
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_EQ(rows[7].toggle_type, "checkmark");
  EXPECT_EQ(rows[7].toggle_state, 0);

  ASSERT_TRUE(eventually([&] {
    return status_line() == "Running \u00B7 images in ~/Pictures/Made here";
  })) << status_line();
  EXPECT_TRUE(server_listening());
  // Nothing of WebKit, nor of GTK, is loaded while there is no window.
  EXPECT_FALSE(e2e::maps_file(pid, "libwebkit2gtk"));
  EXPECT_FALSE(e2e::maps_file(pid, "libgtk-3"));
  EXPECT_TRUE(e2e::window_programs(pid).empty());

  // Restart: the server is stopped and a new one answers.
  ASSERT_TRUE(gtktest::click_menu(kBusName, "quillmere", row_id("Restart the server")));
  ASSERT_TRUE(eventually([&] { return count(log(), "listening on") == 2; })) << log();
  EXPECT_TRUE(eventually([&] { return status_line().starts_with("Running"); }));

  // Open the log: the open program gets the Console form.
  ASSERT_TRUE(gtktest::click_menu(kBusName, "quillmere", row_id("Open the log")));
  ASSERT_TRUE(eventually([&] { return !open.calls().empty(); }));
  EXPECT_EQ(open.calls()[0], (std::vector<std::string>{"-a", "Console", data + "/server.log"}));

  ASSERT_TRUE(gtktest::click_menu(kBusName, "quillmere", row_id("Quit Quillmere")));
  auto status = ended(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(server_listening());
  EXPECT_EQ(count(log(), "[Quillmere app]"), 0u);
}

TEST_F(Program, SigtermStopsTheServerAndExitsCleanly) {
  pid = start();
  ASSERT_TRUE(eventually([&] { return status_line().starts_with("Running"); }));
  kill(pid, SIGTERM);
  auto status = ended(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(server_listening());
}

TEST_F(Program, SecondStartHandsOverToTheFirst) {
  pid = start();
  ASSERT_TRUE(eventually([&] { return status_line().starts_with("Running"); }));
  pid_t second = start();
  std::optional<int> second_status;
  eventually([&] { return (second_status = process::wait_for(second, false)).has_value(); }, 15s);
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0);
  // The first one is still the one running the server.
  EXPECT_FALSE(process::wait_for(pid, false));
  EXPECT_EQ(count(log(), "listening on"), 1u);
}

}  // namespace
}  // namespace quillmere
