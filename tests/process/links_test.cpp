#include "main/links.h"

#include <gtest/gtest.h>

#include "main/applescript.h"
#include "platform/system_programs.h"
#include "support/fake_program.h"
#include "support/recorded_calls.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using platform::DownloadEvent;
using platform::Url;
using testing::Calls;
using testing::FakeProgram;
using testing::TempDir;

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_system_programs({osascript.path(), open.path(), "/nonexistent/plutil"});
  }
  TempDir tmp;
  FakeProgram open{tmp.path(), "open"};
  FakeProgram osascript{tmp.path(), "osascript"};
};

TEST_F(Links, NavigationStaysOnTheServerAndHandsOverOnlyWebAndMail) {
  const std::string base = "http://localhost:8000";
  struct Case {
    Url url;
    bool allowed;
    bool handed_over;
  };
  const Case cases[] = {
      {{"http://localhost:8000/demo", "http"}, true, false},
      {{"http://localhost:8000/", "http"}, true, false},
      {{"http://localhost:8000/api/jobs?page=2", "http"}, true, false},
      {{"http://localhost:80000/", "http"}, false, true},
      {{"http://localhost:8000@evil.example/", "http"}, false, true},
      {{"about:blank", "about"}, true, false},
      {{"blob:http://localhost:8000/5c1e", "blob"}, true, false},
      {{"data:image/png;base64,iVBORw0KGgo=", "data"}, true, false},
      {{"https://example.com/docs", "https"}, false, true},
      {{"http://example.com/", "http"}, false, true},
      {{"mailto:help@example.com", "mailto"}, false, true},
      {{"file:///etc/passwd", "file"}, false, false},
      {{"smb://fileserver/share", "smb"}, false, false},
      {{"x-other-app:run?cmd=1", "x-other-app"}, false, false},
  };
  size_t handed = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(allow_navigation(base, c.url), c.allowed) << c.url.text;
    if (!c.handed_over) continue;
    Calls calls = testing::wait_for_calls(open, ++handed);
    ASSERT_EQ(calls.size(), handed) << c.url.text;
    EXPECT_EQ(calls.back(), (std::vector<std::string>{c.url.text}));
  }
  EXPECT_EQ(testing::settled_calls(open, handed).size(), handed);
}

TEST_F(Links, NewWindowsAreNeverMade) {
  NewWindowLimit limit;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(handle_new_window({"file:///tmp/x.html", "file"}, limit, now),
            platform::NewWindowAnswer::Refuse);
  EXPECT_EQ(handle_new_window({"https://example.com/new", "https"}, limit, now),
            platform::NewWindowAnswer::Refuse);
  Calls calls = testing::settled_calls(open, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"https://example.com/new"}));
}

// One click on a page that calls window.open 200 times opens a few browser
// windows; two seconds later a new-window link opens again.
TEST_F(Links, APageAskingForManyWindowsAtOnceOpensAFew) {
  NewWindowLimit limit;
  const auto click = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    const std::string address = "https://example.com/" + std::to_string(i);
    EXPECT_EQ(handle_new_window({address, "https"}, limit, click + std::chrono::milliseconds(i)),
              platform::NewWindowAnswer::Refuse);
  }
  EXPECT_EQ(testing::settled_calls(open, 3).size(), 3u);
  (void)handle_new_window({"https://example.com/later", "https"}, limit,
                          click + std::chrono::seconds(2));
  Calls calls = testing::settled_calls(open, 4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"https://example.com/later"}));
}

TEST_F(Links, OnlyAFinishedSuccessfulDownloadWithAFileIsShown) {
  const Url url{"http://localhost:8000/files/a.png", "http"};
  DownloadEvent requested{
      DownloadEvent::Kind::Requested, url, "/home/u/Downloads/a.png", {}, false, {}};
  DownloadEvent no_path{DownloadEvent::Kind::Finished, url, "", std::nullopt, true, {}};
  DownloadEvent failed{DownloadEvent::Kind::Finished, url,   "",
                       "/home/u/Downloads/b.png",     false, {}};
  DownloadEvent done{DownloadEvent::Kind::Finished, url,  "",
                     "/home/u/Downloads/my a.png",  true, {}};
  for (const auto* event : {&requested, &no_path, &failed, &done}) {
    EXPECT_TRUE(handle_download(*event));
  }
  Calls calls = testing::settled_calls(open, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-R", "/home/u/Downloads/my a.png"}));
  // A failure with no reason is a cancel: nobody is told.
  EXPECT_TRUE(osascript.calls().empty());
}

// A download that fails says so, with the address and the reason.
TEST_F(Links, AFailedDownloadIsToldWithItsReason) {
  const Url url{"http://localhost:8000/files/a.png?download=1", "http"};
  EXPECT_TRUE(handle_download(
      {DownloadEvent::Kind::Finished, url, "", std::nullopt, false, "No space left on device"}));
  Calls calls = testing::settled_calls(osascript, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at(1),
            alert_script("Couldn't download the file",
                         "http://localhost:8000/files/a.png?download=1: No space left on device"));
  EXPECT_TRUE(open.calls().empty());
}

TEST_F(Links, AnOpenThatCannotStartChangesNothing) {
  platform::set_system_programs({"", tmp / "missing-open", ""});
  EXPECT_FALSE(allow_navigation("http://localhost:8000", {"https://example.com/", "https"}));
  EXPECT_TRUE(handle_download({DownloadEvent::Kind::Finished,
                               {"http://localhost:8000/f", "http"},
                               "",
                               "/tmp/f",
                               true,
                               {}}));
}

}  // namespace
}  // namespace quillmere
