// The startup worker's first-run question and the image folder change.
#include "main/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "main/applescript.h"
#include "main/config.h"
#include "main/image_folder.h"
#include "main/server.h"
#include "platform/system_programs.h"
#include "support/config_print.h"
#include "support/other_user.h"
#include "support/peer.h"
#include "support/results.h"
#include "support/server_fixture.h"

namespace quillmere {
namespace {

using testing::ServerFixture;
using testing::succeeded;

const char* kChooserPrompt = "Choose where Quillmere saves your images and videos";

class FirstRunWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(s.data + "/helper.json");
    s.env.set("QUILLMERE_NO_OPEN", "");
  }
  void run(bool login = false) {
    s.fx.on_worker([&] { startup_worker(s.fx.app, login); });
    s.fx.shell.pump();
  }
  ServerFixture s;
};

// The choice is saved over what was loaded: the other settings stay.
TEST_F(FirstRunWorker, UseThisFolderSavesTheSuggestionAndLaunches) {
  testing::write_text(s.data + "/helper.json",
                      R"({"outputDir": null, "ltxBin": "/opt/ltx", "h3Bin": "/opt/h3"})");
  ASSERT_EQ(load_config(), (Config{std::nullopt, "/opt/ltx", "/opt/h3"}));
  s.osascript.answer(0, "Use this folder\n");
  run();
  EXPECT_EQ(load_config(), (Config{s.tmp / "Pictures/Quillmere", "/opt/ltx", "/opt/h3"}));
  EXPECT_EQ(s.osascript.calls().at(0).at(1), welcome_script());
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Running);
  EXPECT_TRUE(std::filesystem::is_directory(s.tmp / "Pictures/Quillmere"));
}

TEST_F(FirstRunWorker, CancelledChooserAsksAgainThenQuitSavesNothing) {
  s.osascript.answer(0, "Choose another folder\u2026\n");
  s.osascript.answer(1);  // Cancel in the chooser
  s.osascript.answer(1);  // Quit
  run();
  auto calls = s.osascript.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1][1], choose_folder_script(kChooserPrompt, s.tmp / "Pictures"));
  EXPECT_EQ(calls[2][1], welcome_script());
  EXPECT_FALSE(std::filesystem::exists(s.data + "/helper.json"));
  EXPECT_EQ(s.fx.shell.exit_code(), 0);
  EXPECT_FALSE(s.child());
}

TEST_F(FirstRunWorker, ChosenFolderIsSavedWithoutItsSlash) {
  s.osascript.answer(0, "Choose another folder\u2026");
  s.osascript.answer(0, s.tmp / "Chosen/\n");
  run();
  EXPECT_EQ(load_config().outputDir, s.tmp / "Chosen");
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Running);
}

// The welcome dialog is still open when the user changes the folder from the
// menu, which launches the program's own server; the startup's launch after
// the welcome must not take that server for one that was already running.
TEST_F(FirstRunWorker, OwnServerFromAFolderChangeDuringTheWelcomeIsNotAdopted) {
  const std::string gate = s.tmp / "welcome-answered";
  const std::string gated = s.tmp / "gated-osascript";
  // Holds the welcome dialog open until the gate file appears.
  testing::write_text(gated,
                      "#!/bin/sh\ncase \"$2\" in *'Welcome to Quillmere'*)\n"
                      "  for i in $(seq 600); do [ -e '" +
                          gate + "' ] && break; sleep 0.1; done;;\nesac\nexec '" +
                          s.osascript.path() + "' \"$@\"\n");
  std::filesystem::permissions(gated, std::filesystem::perms::owner_all);
  platform::set_system_programs({gated, s.open.path(), s.tmp / "plutil"});
  s.osascript.answer(0, s.tmp / "Changed\n");  // the chooser of the folder change
  s.osascript.answer(0);                       // its "Image folder changed"
  s.osascript.answer(0, "Use this folder\n");  // the welcome, once let go

  auto startup = std::async(std::launch::async, [&] { startup_worker(s.fx.app, false); });
  s.fx.on_worker([&] { change_image_folder(s.fx.app); });
  ASSERT_TRUE(s.child());
  const pid_t changed = s.child()->pid;
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Running);

  testing::write_text(gate, "");
  s.fx.finish(startup);
  auto calls = s.osascript.calls();
  ASSERT_EQ(calls.size(), 3u) << s.fx.describe();
  EXPECT_EQ(calls[2][1], welcome_script());
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Running) << s.fx.describe();
  // The welcome's choice was saved last: the program's own server now runs
  // with it, and is the only one.
  EXPECT_EQ(load_config().outputDir, s.tmp / "Pictures/Quillmere");
  EXPECT_EQ(s.fx.status_text(), "Running \u00B7 images in ~/Pictures/Quillmere");
  ASSERT_TRUE(s.child());
  EXPECT_NE(s.child()->pid, changed);
  EXPECT_EQ(s.live_servers().size(), 1u);

  // A later folder change restarts that server instead of only saving.
  s.osascript.answer(0, s.tmp / "Later\n");
  s.osascript.answer(0);
  s.fx.on_worker([&] { change_image_folder(s.fx.app); });
  ASSERT_EQ(s.osascript.calls().size(), 5u);
  EXPECT_EQ(s.osascript.calls()[4][1],
            alert_script("Image folder changed", folder_changed_message(s.tmp / "Later")));
}

// A choice that cannot be saved would be asked for again at every start,
// and the server could not use the data folder either: one alert says which
// file and why, and the program ends without starting anything.
TEST_F(FirstRunWorker, UnsavedChoiceIsReportedAndNothingStarts) {
  const std::string locked = s.tmp / "locked";
  std::filesystem::create_directories(locked);
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  s.env.set("QUILLMERE_DATA_DIR", locked + "/quillmere");
  s.osascript.answer(0, "Use this folder\n");
  s.fx.on_worker([&] {
    testing::PermissionsBindThisThread bound;
    startup_worker(s.fx.app, false);
  });
  s.fx.shell.pump();
  auto calls = s.osascript.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][1],
            alert_script("Couldn't save the settings",
                         locked + "/quillmere/helper.json: Permission denied (os error 13)\n\n"
                                  "Quillmere can't start until it can save where your images go."));
  EXPECT_EQ(s.fx.shell.exit_code(), 1);
  EXPECT_FALSE(s.child());
  EXPECT_TRUE(s.live_servers().empty());
  EXPECT_FALSE(s.fx.shell.has_window("main"));
}

TEST_F(FirstRunWorker, NoRunnerMeansQuit) {
  std::filesystem::remove(s.osascript.path());
  run();
  EXPECT_EQ(s.fx.shell.exit_code(), 0);
  EXPECT_FALSE(std::filesystem::exists(s.data + "/helper.json"));
}

// The welcome dialog comes only when no folder is set (an empty one is set),
// and a start at login opens no interface, on a first run too.
TEST(Startup, WelcomeOnlyWithoutAFolderAndNoInterfaceAtLogin) {
  struct Case {
    const char* name;
    const char* folder;  // "images": the fixture's own; nullptr: no settings file
    bool login;
    bool welcome;
  };
  const Case cases[] = {
      {"chosen folder", "images", false, false},
      {"chosen folder, at login", "images", true, false},
      {"empty folder is a folder", "", false, false},
      {"first run at login", nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture s;
    if (c.folder == nullptr) {
      std::filesystem::remove(s.data + "/helper.json");
    } else if (std::string(c.folder).empty()) {
      ASSERT_TRUE(testing::succeeded(save_config(Config{"", {}, {}})));
    }
    const Config before = load_config();
    s.osascript.answer(0, "Use this folder\n");
    s.fx.on_worker([&] { startup_worker(s.fx.app, c.login); });
    s.fx.shell.pump();
    auto calls = s.osascript.calls();
    if (c.welcome) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].at(1), welcome_script());
      EXPECT_EQ(load_config().outputDir, s.tmp / "Pictures/Quillmere");
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(load_config(), before);
    }
    EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Running) << s.fx.describe();
    EXPECT_EQ(s.fx.shell.has_window("main"), !c.login);
  }
}

TEST(Startup, FailedLaunchIsShownUnderItsTitle) {
  ServerFixture s("exit");
  s.fx.on_worker([&] { startup_worker(s.fx.app, false); });
  s.fx.shell.pump();
  EXPECT_EQ(s.osascript.calls().at(0).at(1),
            alert_script("Quillmere couldn't start",
                         "The server didn't start. Open the log from the Quillmere menu to see "
                         "why."));
  EXPECT_FALSE(s.fx.shell.has_window("main"));
}

TEST(ImageFolder, OwnServerIsRestartedWithTheNewFolder) {
  ServerFixture s;
  ASSERT_TRUE(succeeded(s.fx.on_worker([&] { return launch_server(s.fx.app); })));
  pid_t before = s.child()->pid;
  s.osascript.answer(0, s.tmp / "New Folder/\n");
  s.fx.on_worker([&] { change_image_folder(s.fx.app); });

  auto calls = s.osascript.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][1],
            choose_folder_script("Choose where Quillmere saves new images and videos", s.images));
  EXPECT_EQ(calls[1][1],
            alert_script("Image folder changed",
                         "New images and videos go to ~/New Folder.\n\nEarlier ones stay where "
                         "they were; to keep seeing them in Quillmere, move them into the new "
                         "folder."));
  EXPECT_EQ(load_config().outputDir, s.tmp / "New Folder");
  ASSERT_TRUE(s.child());
  EXPECT_NE(s.child()->pid, before);
  EXPECT_EQ(s.live_servers().size(), 1u);
  EXPECT_EQ(s.fx.status_text(), "Running \u00B7 images in ~/New Folder");
}

TEST(ImageFolder, AdoptedServerOnlySavesTheChoice) {
  ServerFixture s;
  write_status(s.fx.app.server(), ServerStatus::Existing);
  s.osascript.answer(0, "/Volumes/Disk/Images/\n");
  s.fx.on_worker([&] { change_image_folder(s.fx.app); });
  EXPECT_EQ(load_config().outputDir, "/Volumes/Disk/Images");
  EXPECT_EQ(s.osascript.calls().at(1).at(1),
            alert_script("Saved",
                         "The new folder is used the next time Quillmere starts its own server."));
  EXPECT_TRUE(s.live_servers().empty());
}

// A startup adopting a running server holds the launch lock; a folder change
// meanwhile reads the status only once it has the lock, so it sees the
// adoption and only saves, instead of claiming a restart that never was.
TEST(ImageFolder, StatusIsReadUnderTheLaunchLock) {
  ServerFixture s;
  s.osascript.answer(0, "/Volumes/Disk/Images/\n");
  std::future<void> change;
  {
    LaunchLock held(s.fx.app.server());
    change = std::async(std::launch::async, [&] { change_image_folder(s.fx.app); });
    EXPECT_TRUE(s.fx.wait_until([&] { return load_config().outputDir == "/Volumes/Disk/Images"; }));
    s.fx.shell.run_until([] { return false; }, std::chrono::milliseconds(300));
    write_status(s.fx.app.server(), ServerStatus::Existing);
  }
  s.fx.finish(change, std::chrono::seconds(30));
  EXPECT_EQ(s.osascript.calls().at(1).at(1),
            alert_script("Saved",
                         "The new folder is used the next time Quillmere starts its own server."));
  EXPECT_TRUE(s.live_servers().empty());
}

// A folder name that is not UTF-8 cannot go into the settings as it is, and
// mended it would name another folder: refused, with the reason, on the
// first run (the welcome comes back) and from the menu (nothing changes).
TEST(ImageFolder, FolderNameThatIsNotUtf8IsRefusedWithAnAlert) {
  ServerFixture s;
  const std::string bad = s.tmp / "bad\xff name";
  std::filesystem::create_directories(bad);
  const std::string refused = alert_script(
      "Couldn't use this folder",
      "The name of the folder " + s.tmp / "bad\uFFFD name" +
          " is not UTF-8 text, so Quillmere can't keep it in its settings. Rename the folder or "
          "choose another one.");

  s.osascript.answer(0, bad + "/\n");
  s.fx.on_worker([&] { change_image_folder(s.fx.app); });
  auto calls = s.osascript.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][1], refused);
  EXPECT_EQ(load_config().outputDir, s.images);
  EXPECT_TRUE(s.live_servers().empty());

  std::filesystem::remove(s.data + "/helper.json");
  s.osascript.answer(0);  // the run of the alert above, already over
  s.osascript.answer(0, "Choose another folder\u2026\n");
  s.osascript.answer(0, bad + "/\n");
  s.osascript.answer(0);  // the alert
  s.osascript.answer(1);  // Quit at the welcome shown again
  s.fx.on_worker([&] { startup_worker(s.fx.app, false); });
  s.fx.shell.pump();
  calls = s.osascript.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4][1], refused);
  EXPECT_EQ(calls[5][1], welcome_script());
  EXPECT_FALSE(std::filesystem::exists(s.data + "/helper.json"));
  EXPECT_FALSE(std::filesystem::exists(s.tmp / "bad\uFFFD name"));
  EXPECT_EQ(s.fx.shell.exit_code(), 0);
}

// A choice that cannot be saved is not in force: one alert names the file
// and the reason, and the server goes on with the folder the file holds.
TEST(ImageFolder, UnsavedChoiceIsReportedAndChangesNothing) {
  ServerFixture s;
  ASSERT_TRUE(succeeded(s.fx.on_worker([&] { return launch_server(s.fx.app); })));
  const pid_t before = s.child()->pid;
  const std::string settings = testing::read_text(s.data + "/helper.json");
  std::filesystem::permissions(s.data,
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  s.osascript.answer(0, s.tmp / "New Folder/\n");
  s.fx.on_worker([&] {
    testing::PermissionsBindThisThread bound;
    change_image_folder(s.fx.app);
  });

  auto calls = s.osascript.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][1], alert_script("Couldn't save the settings",
                                      s.data + "/helper.json: Permission denied (os error 13)"));
  EXPECT_EQ(testing::read_text(s.data + "/helper.json"), settings);
  EXPECT_EQ(load_config().outputDir, s.images);
  ASSERT_TRUE(s.child());
  EXPECT_EQ(s.child()->pid, before);
  EXPECT_EQ(s.live_servers().size(), 1u);
  EXPECT_EQ(s.fx.status_text(), "Running \u00B7 images in ~/images");
  std::filesystem::permissions(s.data, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

TEST(ImageFolder, CancelChangesNothing) {
  ServerFixture s;
  s.osascript.answer(1);
  s.fx.on_worker([&] { change_image_folder(s.fx.app); });
  EXPECT_EQ(load_config().outputDir, s.images);
  EXPECT_EQ(s.osascript.calls().size(), 1u);
  EXPECT_TRUE(s.live_servers().empty());
}

TEST(ImageFolder, PortTakenIsReportedAsACouldntRestart) {
  ServerFixture s;
  testing::Peer peer([](int fd, const std::string&) { testing::Peer::send_text(fd, "nope"); });
  s.env.set("QUILLMERE_PORT", std::to_string(peer.port()));
  write_status(s.fx.app.server(), ServerStatus::Stopped);
  s.osascript.answer(0, "/elsewhere\n");
  s.fx.on_worker([&] { change_image_folder(s.fx.app); });
  EXPECT_EQ(s.osascript.calls().at(1).at(1),
            alert_script("Quillmere couldn't restart",
                         "Another program is using port " + std::to_string(peer.port()) +
                             ". Quit it, then choose Restart the server."));
}

}  // namespace
}  // namespace quillmere
