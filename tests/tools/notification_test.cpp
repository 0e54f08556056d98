// The osascript stand-in's `display notification`: what it hands the
// desktop's notification service on a bus of the test's own, and what it
// prints for each way the user (played by the service) answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "support/fake_notifications.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using testing::FakeNotifications;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kScript =
    "display notification \"a <b>fox</b> & co\" with title \"Quillmere\" subtitle \"Image "
    "ready\"";

// A session bus of the test's own, named in the environment while it lives.
class PrivateBus {
 public:
  explicit PrivateBus(ScopedEnv& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // Its complaints about limits it may not raise are not the test's.
    Fd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    process::LaunchOptions o;
    o.program = "/usr/bin/dbus-daemon";
    o.args = {"--session", "--nofork", "--print-address=1"};
    o.stdout_fd = out[1];
    o.stderr_fd = quiet.get();
    auto started = process::spawn(o);
    ::close(out[1]);
    if (started.ok()) {
      daemon_ = std::move(*started);
      char c;
      while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    }
    ::close(out[0]);
    if (!address_.empty()) env.set("DBUS_SESSION_BUS_ADDRESS", address_);
  }
  ~PrivateBus() {
    daemon_.stop(std::array{process::StopStep{process::StopSignal::Terminate, 5000ms},
                            process::StopStep{process::StopSignal::Kill, process::kUntilEnded}});
  }
  bool ready() const { return !address_.empty(); }

 private:
  process::Child daemon_;
  std::string address_;
};

// The stand-in, running, its output going to a file.
struct StandIn {
  process::Child child;
  std::string out_file;
  std::string out() const { return testing::read_text(out_file); }
  // The exit status once it has ended within the bound.
  std::optional<int> status(std::chrono::milliseconds bound = 30s) {
    if (!child.wait(bound) || !child.wait_status()) return std::nullopt;
    return WIFEXITED(*child.wait_status()) ? WEXITSTATUS(*child.wait_status()) : -1;
  }
};

StandIn start(const TempDir& dir, const std::string& name, const std::string& script) {
  StandIn run;
  run.out_file = dir / (name + ".out");
  testing::write_text(run.out_file, "");
  Fd out(::open(run.out_file.c_str(), O_WRONLY | O_CLOEXEC));
  process::LaunchOptions o;
  o.program = QUILLMERE_TOOL_OSASCRIPT;
  o.args = {"-e", script};
  o.stdout_fd = out.get();
  auto started = process::spawn(o);
  EXPECT_TRUE(started.ok()) << started.error();
  if (started.ok()) run.child = std::move(*started);
  return run;
}

// The notifications shown, once there are `n` of them (a bound for a hang).
std::vector<FakeNotifications::Shown> shown(FakeNotifications& service, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (service.shown().size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return service.shown();
}

class NotifyStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    env.unset("QUILLMERE_NOTIFICATION_IMAGE");
    ASSERT_TRUE(bus.ready()) << "no private session bus";
  }
  TempDir dir;
  ScopedEnv env;
  PrivateBus bus{env};
};

TEST_F(NotifyStandIn, ShowsTheProgramsNotificationWithItsPictureAndPrintsOpenWhenChosen) {
  testing::write_text(dir / "a fox.png", "a picture");
  env.set("QUILLMERE_NOTIFICATION_IMAGE", dir / "a fox.png");
  FakeNotifications service;
  ASSERT_TRUE(service.owned());
  StandIn run = start(dir, "open", kScript);
  auto all = shown(service, 1);
  ASSERT_EQ(all.size(), 1u);
  const auto& s = all[0];
  EXPECT_EQ(s.app_name, "Quillmere");
  EXPECT_EQ(s.summary, "Image ready");
  EXPECT_EQ(s.body, "a <b>fox</b> & co") << "a service without body-markup takes it as it is";
  EXPECT_EQ(s.actions, (std::vector<std::string>{"default", "Open", "open", "Open"}));
  EXPECT_EQ(s.hints.at("desktop-entry"), QUILLMERE_APP_IDENTIFIER);
  EXPECT_EQ(s.hints.at("image-path"), "file://" + dir.path() + "/a%20fox.png");
  EXPECT_EQ(s.app_icon.rfind("file://", 0), 0u) << s.app_icon;

  service.invoke(s.id, "default");
  EXPECT_EQ(run.status(), 0);
  EXPECT_EQ(run.out(), "Open\n");
}

TEST_F(NotifyStandIn, PrintsNothingUnlessOpenIsChosen) {
  // Each way a notification ends but the default action: its button, the
  // user's dismissal, the program quitting (the stand-in closes it then).
  FakeNotifications service;
  ASSERT_TRUE(service.owned());

  StandIn button = start(dir, "button", kScript);
  auto s = shown(service, 1);
  ASSERT_EQ(s.size(), 1u);
  service.invoke(s[0].id, "open");
  EXPECT_EQ(button.status(), 0);
  EXPECT_EQ(button.out(), "Open\n");

  StandIn dismissed = start(dir, "dismissed", kScript);
  s = shown(service, 2);
  ASSERT_EQ(s.size(), 2u);
  service.invoke(s[1].id, "something-else");
  service.invoke(s[1].id + 100, "default");
  service.dismiss(s[1].id);
  EXPECT_EQ(dismissed.status(), 0);
  EXPECT_EQ(dismissed.out(), "");

  StandIn ended = start(dir, "ended", kScript);
  s = shown(service, 3);
  ASSERT_EQ(s.size(), 3u);
  ended.child.signal(SIGTERM);
  EXPECT_TRUE(ended.status().has_value()) << "a stand-in asked to end ends";
  EXPECT_EQ(ended.out(), "");
  EXPECT_EQ(service.closed_by_caller(), std::vector<uint32_t>{s[2].id});
}

TEST_F(NotifyStandIn, AServiceWithoutActionsOrWithMarkupGetsWhatItTakes) {
  FakeNotifications service({"body", "body-markup"});
  ASSERT_TRUE(service.owned());
  StandIn run = start(dir, "plain", kScript);
  EXPECT_EQ(run.status(), 0) << "no action to wait for";
  EXPECT_EQ(run.out(), "");
  auto s = shown(service, 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].actions.empty());
  EXPECT_EQ(s[0].body, "a &lt;b&gt;fox&lt;/b&gt; &amp; co");
  EXPECT_EQ(s[0].hints.count("image-path"), 0u);
}

TEST_F(NotifyStandIn, FailsWithoutANotificationService) {
  StandIn run = start(dir, "none", kScript);
  EXPECT_EQ(run.status(), 1);
  EXPECT_EQ(run.out(), "");
}

}  // namespace
}  // namespace quillmere
