// The product server's page in the program's own window, end to end: a job
// kept from an earlier run is resumed from the page, the page finds the server
// again by itself after "Restart the server", and a delete from the gallery
// lands in the desktop's trash. The page is driven from the keyboard, as a
// user without a mouse would, and followed through the server's log.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/bundle_fixture.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::count;
using e2e::eventually;
using e2e::kWindowLimit;
using e2e::lines;
using e2e::xdotool;
using Strings = std::vector<std::string>;

// The text after the last occurrence of `marker`, or nothing when it is absent.
std::string after_last(const std::string& text, const std::string& marker) {
  auto at = text.rfind(marker);
  return at == std::string::npos ? std::string() : text.substr(at);
}

class PageProgram : public e2e::WindowedProgram {
 protected:
  void SetUp() override {
    WindowedProgram::SetUp();
    trash = tmp / "data-home/Trash";
    env.emplace_back("XDG_DATA_HOME", tmp / "data-home");
    images = tmp / "home/Pictures/Made here";
    // What an earlier run left when it was stopped mid-job.
    std::ofstream(data + "/queue.json")
        << R"({"version": 1, "jobs": [{"prompt": "a lighthouse", "kind": "image", )"
        << R"("size": "64x64", "seed": 7, "createdAt": 1700000000000}]})";
  }
  std::string wait_for_window() {
    std::string window;
    eventually(
        [&] {
          Strings all = lines(
              gtktest::run_program({"xdotool", "search", "--onlyvisible", "--name", "^Quillmere$"})
                  .value_or(""));
          window = all.size() == 1 ? all[0] : "";
          return !window.empty();
        },
        kWindowLimit);
    return window;
  }
  bool focus(const std::string& window) {
    return xdotool({"windowfocus", window}) && eventually([&] {
             auto out = lines(gtktest::run_program({"xdotool", "getwindowfocus"}).value_or(""));
             return !out.empty() && out[0] == window;
           });
  }
  // Presses Tab n times, then Return.
  bool tab_and_press(int n) {
    Strings keys = {"key", "--delay", "150"};
    for (int i = 0; i < n; ++i) keys.push_back("Tab");
    keys.push_back("Return");
    return xdotool(keys);
  }

  std::string trash, images;
};

TEST_F(PageProgram, ResumesAKeptJobFindsTheServerAfterARestartAndDeletesIntoTheTrash) {
  pid = start();
  const std::string window = wait_for_window();
  ASSERT_FALSE(window.empty()) << "no window titled Quillmere";
  ASSERT_TRUE(eventually([&] { return count(log(), "GET /api/gallery 200") > 0; }, 60s)) << log();
  EXPECT_EQ(count(log(), "1 interrupted job from an earlier run"), 1u) << log();

  // The kept job waits for the user; the prompt has the keyboard, and five
  // steps on is "Resume all" (kind, size, seed, Make, Resume all).
  ASSERT_TRUE(focus(window));
  EXPECT_EQ(count(log(), "job 1 done"), 0u);
  ASSERT_TRUE(tab_and_press(5));
  ASSERT_TRUE(eventually([&] { return count(log(), "POST /api/jobs/resume 200") == 1; })) << log();
  ASSERT_TRUE(eventually([&] { return count(log(), "job 1 done image 64x64 seed 7") == 1; }))
      << log();
  EXPECT_TRUE(fs::exists(images + "/a-lighthouse-s7.png"));

  // The server goes away and comes back: the page asks for everything again
  // by itself, without loading itself again.
  ASSERT_TRUE(choose("Restart the server"));
  ASSERT_TRUE(eventually([&] { return count(log(), "listening on") == 2; })) << log();
  ASSERT_TRUE(eventually(
      [&] {
        std::string since = after_last(log(), "listening on");
        return count(since, "GET /api/status 200") == 1 &&
               count(since, "GET /api/gallery 200") >= 1;
      },
      60s))
      << log();
  EXPECT_EQ(count(log(), "GET /demo 200"), 1u);
  EXPECT_EQ(count(log(), "interrupted job"), 1u) << "the finished job was not kept";

  // The keyboard went to the queue's heading when "Resume all" went away;
  // five steps back is the prompt (Make, seed, size, kind, prompt), eight on
  // from there the picture's card, whose viewer opens with the keyboard on
  // Close, four steps before Delete.
  ASSERT_TRUE(focus(window));
  ASSERT_TRUE(xdotool(
      {"key", "--delay", "150", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab"}));
  ASSERT_TRUE(tab_and_press(8));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(tab_and_press(4));
  // The confirm panel, over the window, has the keyboard; Return is its OK.
  ASSERT_TRUE(eventually([&] {
    auto out = lines(gtktest::run_program({"xdotool", "getwindowfocus"}).value_or(""));
    return !out.empty() && out[0] != window;
  }));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(eventually([&] {
    return count(log(), "DELETE /api/gallery/a-lighthouse-s7.png 200") == 1;
  })) << log();
  EXPECT_FALSE(fs::exists(images + "/a-lighthouse-s7.png"));
  EXPECT_TRUE(fs::exists(trash + "/files/a-lighthouse-s7.png"));
  EXPECT_NE(testing::read_text(trash + "/info/a-lighthouse-s7.png.trashinfo")
                .find("Path=" + tmp.path() + "/home/Pictures/Made%20here/a-lighthouse-s7.png"),
            std::string::npos);
  EXPECT_EQ(count(log(), "GET /demo 200"), 1u);
}

}  // namespace
}  // namespace quillmere
