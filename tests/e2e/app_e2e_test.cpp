// The real program from a bundle of its own, under a virtual display and a
// private session bus, driven the way a desktop panel drives it: over the
// tray menu's D-Bus interface. The bundle's system programs are recording fakes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "gtk/gtk_test_support.h"
#include "main/config.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/fake_program.h"
#include "support/server_fixture.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gtktest::DbusItem;

const std::string kBusName = QUILLMERE_APP_IDENTIFIER;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string contents = tmp / "Quillmere.app/Contents";
    fs::create_directories(contents + "/MacOS");
    fs::create_directories(contents + "/Resources/bin");
    // A copy, not a link: the program finds its bundle from its own path.
    fs::copy_file(QUILLMERE_EXECUTABLE, contents + "/MacOS/quillmere");
    fs::create_directory_symlink(std::string(QUILLMERE_RESOURCES) + "/server",
                                 contents + "/Resources/server");
    exe = contents + "/MacOS/quillmere";
    port = testing::free_port();
    data = tmp / "data";
    fs::create_directories(data);
    env = {{"HOME", tmp / "home"},
           {"QUILLMERE_DATA_DIR", data},
           {"QUILLMERE_PORT", std::to_string(port)},
           {"QUILLMERE_NO_OPEN", "1"}};
    testing::ScopedEnv scoped;
    scoped.set("QUILLMERE_DATA_DIR", data);
    save_config(Config{tmp / "home/Pictures/Made here", {}, {}});
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      process::wait_for(pid, true);
    }
  }

  pid_t start() {
    process::LaunchOptions o;
    o.program = exe;
    o.env = env;
    o.stdin_null = true;
    auto started = process::spawn(o);
    EXPECT_TRUE(started.ok());
    return started.ok() ? *started : -1;
  }
  std::vector<DbusItem> menu() {
    return gtktest::read_menu(kBusName, "quillmere").value_or(std::vector<DbusItem>{});
  }
  std::string status_line() {
    auto rows = menu();
    return rows.empty() ? std::string() : rows[0].label;
  }
  int row_id(const std::string& label) {
    for (const auto& r : menu()) {
      if (r.label == label) return r.id;
    }
    return -1;
  }
  // Exit status once the program has ended within the limit.
  std::optional<int> ended(std::chrono::seconds limit) {
    std::optional<int> status;
    eventually([&] { return (status = process::wait_for(pid, false)).has_value(); }, limit);
    if (status) pid = -1;
    return status;
  }
  bool server_listening() {
    int fd = net::connect_loopback(port, 300ms);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  std::string log() { return testing::read_text(data + "/server.log"); }

  testing::TempDir tmp;
  testing::FakeProgram osascript{tmp / "Quillmere.app/Contents/Resources/bin", "osascript"};
  testing::FakeProgram open{tmp / "Quillmere.app/Contents/Resources/bin", "open"};
  testing::FakeProgram plutil{tmp / "Quillmere.app/Contents/Resources/bin", "plutil"};
  std::string exe, data;
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> env;
  pid_t pid = -1;
};

TEST_F(Program, MenuFollowsTheServerAndQuitStopsIt) {
  pid = start();
  ASSERT_TRUE(eventually([&] { return menu().size() == 12; }));
  const std::vector<std::string> labels = {"Starting\u2026",
                                           "",
                                           "Open Quillmere",
                                           "Open in Chrome",
                                           "Show images in Finder",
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
