// The whole program under faults: killed outright while its server runs, and
// a burst of restart clicks from the tray menu.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/bundle_fixture.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using e2e::count;
using e2e::eventually;
using e2e::eventually_progressing;
using e2e::kBusName;
using e2e::Program;

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::string command_line;  // arguments joined by spaces
};

std::optional<ProcessInfo> process_info(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat = testing::read_text(dir + "/stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 4 >= stat.size()) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.state = stat[close_paren + 2];
  info.parent = std::stoi(stat.substr(close_paren + 4));
  info.command_line = testing::read_text(dir + "/cmdline");
  for (char& c : info.command_line) {
    if (c == '\0') c = ' ';
  }
  return info;
}

// Every process, zombies included, whose command line mentions `text`.
std::vector<ProcessInfo> processes_mentioning(const std::string& text) {
  std::vector<ProcessInfo> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto info = process_info(std::stoi(name));
    if (info && info->command_line.find(text) != std::string::npos) out.push_back(*info);
  }
  return out;
}

bool running(pid_t pid) {
  auto info = process_info(pid);
  return info && info->state != 'Z';
}

class Fault : public Program {
 protected:
  // The product servers this bundle started, running or not yet collected.
  std::vector<ProcessInfo> servers() {
    std::vector<ProcessInfo> out;
    for (const auto& p : processes_mentioning(tmp.path())) {
      if (p.command_line.find("/server/app/api_server_queue.mjs") != std::string::npos) {
        out.push_back(p);
      }
    }
    return out;
  }
};

// Nothing can stop the server when the program is killed outright: the
// server notices by itself that the process that started it is gone.
TEST_F(Fault, ServerEndsWhenTheProgramIsKilled) {
  pid = start();
  ASSERT_TRUE(eventually([&] { return status_line().starts_with("Running"); }));
  auto before = servers();
  ASSERT_EQ(before.size(), 1u);
  pid_t server = before[0].pid;
  EXPECT_EQ(before[0].parent, pid);

  pid_t program = pid;
  kill(program, SIGKILL);
  auto status = ended(15s);  // collected at once, as the system's own launcher does
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

  // The descriptor it was handed tells it at once; the limit is only there
  // to end a hang.
  EXPECT_TRUE(eventually([&] { return !running(server) && !server_listening(); }, 20s));
  EXPECT_EQ(count(log(), "the program that started this server has gone (descriptor 3 closed)"), 1u)
      << log();
  EXPECT_EQ(count(log(), "[Quillmere app]"), 0u);
}

// Fifty clicks delivered in one go, as a panel's event group: the restarts
// run one after another and leave exactly one server, the program's own.
TEST_F(Fault, BurstOfRestartClicksLeavesOneServer) {
  constexpr int kClicks = 50;
  pid = start();
  ASSERT_TRUE(eventually([&] { return status_line().starts_with("Running"); }));
  int restart = row_id("Restart the server");
  ASSERT_GT(restart, 0);

  std::string events = "[";
  for (int i = 0; i < kClicks; ++i) {
    if (i > 0) events += ", ";
    events += "(" + std::to_string(restart) + ", 'clicked', <0>, uint32 0)";
  }
  events += "]";
  ASSERT_TRUE(gtktest::gdbus_call({"--dest", kBusName, "--object-path",
                                   "/org/ayatana/NotificationItem/quillmere/Menu", "--method",
                                   "com.canonical.dbusmenu.EventGroup", "--", events}));

  // Every restart starts a server that logs once it listens: however long
  // fifty starts take, one comes now and then.
  auto started = [&] { return count(log(), "listening on"); };
  ASSERT_TRUE(eventually_progressing(
      started, [&] { return started() == kClicks + 1; }, 60s))
      << started();
  ASSERT_TRUE(
      eventually([&] { return status_line() == "Running \u00B7 images in ~/Pictures/Made here"; }));

  auto left = servers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].parent, pid);
  EXPECT_NE(left[0].state, 'Z');
  EXPECT_TRUE(server_listening());
  for (const auto& p : processes_mentioning(tmp.path())) {
    EXPECT_TRUE(p.pid == pid || p.pid == left[0].pid) << p.pid << " " << p.command_line;
  }
  // Requested stops are not crashes, and no restart failed.
  EXPECT_EQ(count(log(), "[Quillmere app]"), 0u);
  EXPECT_EQ(count(log(), "stopping (SIGTERM)"), static_cast<size_t>(kClicks));
  EXPECT_TRUE(osascript.calls().empty());

  ASSERT_TRUE(choose("Quit Quillmere"));
  auto status = ended(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(eventually([&] { return !running(left[0].pid); }, 20s));
}

// However the program ends while the first-run dialog waits for an answer,
// the dialog goes with it instead of staying on screen answering nobody.
TEST_F(Fault, OpenDialogEndsWithTheProgram) {
  std::string dialog = tmp / "Quillmere.app/Contents/Resources/bin/osascript";
  testing::write_text(dialog, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n");
  std::filesystem::remove(data + "/helper.json");
  for (int sig : {SIGTERM, SIGINT, SIGHUP, 0}) {
    std::filesystem::remove(dialog + ".pid");
    pid = start();
    ASSERT_TRUE(eventually([&] { return !testing::read_text(dialog + ".pid").empty(); }));
    pid_t shown = std::stoi(testing::read_text(dialog + ".pid"));
    if (sig != 0) {
      kill(pid, sig);
    } else {
      ASSERT_TRUE(eventually([&] { return choose("Quit Quillmere"); }));
    }
    auto status = ended(15s);
    ASSERT_TRUE(status) << sig;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sig;
    EXPECT_FALSE(running(shown)) << sig;
    EXPECT_FALSE(std::filesystem::exists(data + "/helper.json"));
  }
}

}  // namespace
}  // namespace quillmere
