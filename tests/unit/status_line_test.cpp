/*
 * Takes one app fixture through a table of server statuses and stored folders, refreshing the
 * status line for each row and comparing the text shown.
 */
#include "main/status_line.h"

#include <gtest/gtest.h>

#include "main/config.h"
#include "support/app_fixture.h"
#include "support/results.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

TEST(StatusLine, TextFollowsTheStatusAndTheStoredFolder) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  // A fixed home makes the shortening predictable: /Users/user/Pictures/Quillmere shows as
  // ~/Pictures/Quillmere, while /Volumes/Disk/Images stays whole.
  env.set("HOME", "/Users/user");
  env.set("QUILLMERE_DATA_DIR", tmp.path());
  testing::AppFixture fx;

  struct Case {
    ServerStatus status;
    std::optional<std::string> folder;  // nullopt: no settings file
    std::string text;
  };
  const std::vector<Case> cases = {
      {ServerStatus::Running, "/Users/user/Pictures/Quillmere",
       "Running \u00B7 images in ~/Pictures/Quillmere"},
      {ServerStatus::Running, "/Volumes/Disk/Images",
       "Running \u00B7 images in /Volumes/Disk/Images"},
      {ServerStatus::Running, std::nullopt, "Running \u00B7 images in "},
      {ServerStatus::Existing, "/x", "Using a Quillmere server that was already running"},
      {ServerStatus::Stopped, "/x", "Stopped (see the log)"},
      {ServerStatus::Starting, "/x", "Starting\u2026"},
  };
  for (const auto& c : cases) {
    // The rows share one directory, so the previous row's file must go first; otherwise the
    // nullopt row would still find /Volumes/Disk/Images.
    std::remove((tmp / "helper.json").c_str());
    if (c.folder) {
      ASSERT_TRUE(testing::succeeded(save_config(Config{c.folder, {}, {}})));
    }
    // Written before the refresh, which is handed only the app and no status.
    write_status(fx.app.server(), c.status);
    // From a worker, as in the program: the text is set on the main thread.
    fx.on_worker([&] { update_status_line(fx.app); });
    EXPECT_EQ(fx.status_text(), c.text);
  }
}

}  // namespace
}  // namespace quillmere
