// Word when the work is done, end to end: the real program and product
// server, the real osascript stand-in, and a notification service of the
// test's own on the session bus, which records what it is asked to show and
// plays the user who chooses "Open".
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "e2e/bundle_fixture.h"
#include "support/fake_notifications.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::count;
using e2e::eventually;
using e2e::kWindowLimit;
using e2e::lines;
using testing::FakeNotifications;

class NotifyProgram : public e2e::WindowedProgram {
 protected:
  void SetUp() override {
    WindowedProgram::SetUp();
    // The real stand-in in place of the recording one.
    const std::string bin = tmp / "Quillmere.app/Contents/Resources/bin";
    fs::remove(bin + "/osascript");
    fs::create_symlink(std::string(QUILLMERE_RESOURCES) + "/bin/osascript", bin + "/osascript");
    images = tmp / "home/Pictures/Made here";
    ASSERT_TRUE(service.owned());
  }
  bool running() {
    return eventually(
        [&] { return status_line() == "Running \u00B7 images in ~/Pictures/Made here"; }, 60s);
  }
  // A job as the page asks for one; true when the server took it.
  bool make(const std::string& prompt, int seed) {
    const std::string body = "{\"prompt\":\"" + prompt +
                             "\",\"kind\":\"image\",\"size\":\"64x64\"," +
                             "\"seed\":" + std::to_string(seed) + "}";
    const std::string origin = "localhost:" + std::to_string(port);
    const std::string request =
        "POST /api/jobs HTTP/1.1\r\nHost: " + origin + "\r\nOrigin: http://" + origin +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    auto answer = net::exchange(port, request, {2s, 10s, 20s, 1 << 20});
    return answer && answer->rfind("HTTP/1.1 201", 0) == 0;
  }
  bool done(int job) {
    return eventually([&] { return count(log(), "job " + std::to_string(job) + " done") == 1; },
                      60s);
  }
  std::vector<FakeNotifications::Shown> shown(size_t n) {
    eventually([&] { return service.shown().size() >= n; }, 60s);
    return service.shown();
  }
  std::vector<std::string> visible_windows() {
    return lines(
        gtktest::run_program({"xdotool", "search", "--onlyvisible", "--name", "^Quillmere$"})
            .value_or(""));
  }
  std::string file_uri(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri;
    g_free(uri);
    return out;
  }

  FakeNotifications service;
  std::string images;
};

TEST_F(NotifyProgram, AJobDoneWithNoWindowIsOneNotificationWhoseOpenShowsTheWindow) {
  pid = start({"--login"});
  ASSERT_TRUE(running()) << status_line();
  ASSERT_TRUE(make("a quiet harbour", 7));
  ASSERT_TRUE(done(1)) << log();
  auto all = shown(1);
  ASSERT_EQ(all.size(), 1u) << log();
  const auto& s = all[0];
  EXPECT_EQ(s.app_name, "Quillmere");
  EXPECT_EQ(s.summary, "Image ready");
  EXPECT_EQ(s.body, "a quiet harbour");
  EXPECT_EQ(s.hints.at("desktop-entry"), e2e::kBusName);
  EXPECT_EQ(s.hints.at("image-path"), file_uri(images + "/a-quiet-harbour-s7.png"));
  EXPECT_EQ(s.actions, (std::vector<std::string>{"default", "Open", "open", "Open"}));
  EXPECT_TRUE(visible_windows().empty()) << "started at login: no window until asked";

  // Said once: nothing more comes for the same job.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(service.shown().size(), 1u);

  service.invoke(s.id, "default");
  ASSERT_TRUE(eventually([&] { return visible_windows().size() == 1; }, kWindowLimit))
      << "no window after Open";
  // The page came up in it and looked at the gallery for the picture.
  EXPECT_TRUE(eventually([&] {
    return count(log(), "GET /demo 200") == 1 && count(log(), "GET /api/gallery 200") >= 1;
  })) << log();
}

TEST_F(NotifyProgram, NothingIsSaidWhileTheWindowHasTheFocus) {
  pid = start();
  ASSERT_TRUE(running()) << status_line();
  std::vector<std::string> windows;
  ASSERT_TRUE(eventually([&] { return (windows = visible_windows()).size() == 1; }, kWindowLimit));
  ASSERT_TRUE(gtktest::run_program({"xdotool", "windowfocus", windows[0]}).has_value());
  ASSERT_TRUE(eventually([&] {
    auto focus = lines(gtktest::run_program({"xdotool", "getwindowfocus"}).value_or(""));
    return !focus.empty() && focus[0] == windows[0];
  }));
  ASSERT_TRUE(make("looked at", 1));
  ASSERT_TRUE(done(1)) << log();
  // Longer than a notification is gathered for.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(service.shown().empty());

  // With the window closed the next one is told.
  ASSERT_TRUE(gtktest::run_program({"xdotool", "key", "ctrl+w"}));
  ASSERT_TRUE(eventually([&] { return visible_windows().empty(); }));
  ASSERT_TRUE(make("not looked at", 2));
  ASSERT_TRUE(done(2)) << log();
  auto all = shown(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].body, "not looked at");
}

}  // namespace
}  // namespace quillmere
