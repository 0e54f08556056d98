// Downloads asked of the window's handler: each reports one finish, a failed
// one with its reason, and a name already taken is not overwritten.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "gtk/gtk_test_support.h"
#include "support/test_env.h"
#include "window/window_scenario.h"

namespace quillmere::platform::windowtest {
namespace {

using gtktest::wait_until;

TEST(GtkWindows, DownloadsReportOneFinishEach) {
  testing::TempDir dir;
  const std::string source = dir / "report.txt";
  testing::write_text(source, "twelve bytes");
  const std::string source_uri = "file://" + source;
  const std::string missing_uri = "file://" + (dir / "missing.txt");

  LinuxShell shell(loop_options("app.quillmere.test.downloads"));
  TestWindow program(shell, window_options("app.quillmere.test.downloads"));
  Seen seen;
  void* view = nullptr;
  auto finished = [&](const std::string& uri) {
    size_t n = 0;
    for (const auto& d : seen.downloads) {
      n += d.kind == DownloadEvent::Kind::Finished && d.url.text == uri;
    }
    return n;
  };
  std::vector<bool> finished_in_time;
  auto download = [&](const std::string& uri, size_t finishes_before) {
    shell.run_on_main([&] { webkit_web_view_download_uri(WEBKIT_WEB_VIEW(view), uri.c_str()); });
    return wait_until(shell, [&] { return finished(uri) > finishes_before; });
  };

  auto result = program.run(
      [&]() -> Status {
        if (Status st = program.create_window(main_window(seen)); !st.ok()) return st;
        view = program->web_view();
        return {};
      },
      [&] {
        if (wait_until(shell, [&] { return view != nullptr; })) {
          finished_in_time.push_back(download(source_uri, 0));
          finished_in_time.push_back(download(missing_uri, 0));
          // The same name again does not overwrite the first file; it also
          // lets a second report of the failed one arrive if there were one.
          finished_in_time.push_back(download(source_uri, 1));
        }
      });
  // Each download ended within its wait; otherwise the checks below would
  // report missing events rather than the download that never ended.
  ASSERT_EQ(finished_in_time, (std::vector<bool>{true, true, true}));
  ASSERT_TRUE(result.ok()) << result.error();

  std::vector<DownloadEvent> requested, done_ok, done_failed;
  for (const auto& d : seen.downloads) {
    if (d.kind == DownloadEvent::Kind::Requested) {
      requested.push_back(d);
    } else if (d.url.text == source_uri) {
      done_ok.push_back(d);
    } else {
      done_failed.push_back(d);
    }
  }
  ASSERT_EQ(done_ok.size(), 2u);
  ASSERT_EQ(done_failed.size(), 1u);
  EXPECT_FALSE(done_failed[0].success);
  EXPECT_FALSE(done_failed[0].saved_path.has_value());
  // Why it failed travels with it, for the user to be told.
  ASSERT_TRUE(done_failed[0].failure.has_value());
  EXPECT_FALSE(done_failed[0].failure->empty());
  for (const auto& d : done_ok) EXPECT_FALSE(d.failure.has_value());
  EXPECT_EQ(done_failed[0].url.text, missing_uri);

  ASSERT_GE(requested.size(), 2u);
  std::vector<std::string> saved;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(done_ok[i].success);
    ASSERT_TRUE(done_ok[i].saved_path.has_value());
    EXPECT_EQ(testing::read_text(*done_ok[i].saved_path), "twelve bytes");
    EXPECT_EQ(requested[i].url.text, source_uri);
    EXPECT_EQ(requested[i].url.scheme, "file");
    EXPECT_EQ(requested[i].destination, *done_ok[i].saved_path);
    saved.push_back(*done_ok[i].saved_path);
  }
  EXPECT_EQ(std::filesystem::path(saved[0]).filename(), "report.txt");
  EXPECT_EQ(std::filesystem::path(saved[1]).filename(), "report (1).txt");
  for (const auto& p : saved) std::filesystem::remove(p);
}

}  // namespace
}  // namespace quillmere::platform::windowtest
