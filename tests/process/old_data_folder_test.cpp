// A data folder left at the Mac's place on Linux, moved into the XDG one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "main/config.h"
#include "main/env_paths.h"
#include "platform/files.h"
#include "support/config_print.h"
#include "support/other_user.h"
#include "support/results.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The data folder a Linux build kept at the Mac's place, with what the
// program and its server keep there.
class OldDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tmp / "home");
    env.unset("XDG_DATA_HOME");
    env.unset("QUILLMERE_DATA_DIR");
    std::filesystem::create_directories(old);
    for (const auto& [name, bytes] : files) testing::write_text(old + "/" + name, bytes);
  }
  // Each file whole in exactly one of the two folders.
  void expect_each_file_whole_once() {
    for (const auto& [name, bytes] : files) {
      bool in_old = std::filesystem::exists(old + "/" + name);
      bool in_new = std::filesystem::exists(now + "/" + name);
      EXPECT_NE(in_old, in_new) << name;
      EXPECT_EQ(testing::read_text((in_old ? old : now) + "/" + name), bytes) << name;
    }
  }

  TempDir tmp;
  ScopedEnv env;
  const std::string old = tmp / "home/Library/Application Support/Quillmere";
  const std::string now = tmp / "home/.local/share/quillmere";
  const Config settings{"/home/u/Pictures/Quillmere", "/opt/ltx", std::nullopt};
  const std::vector<std::pair<std::string, std::string>> files = {
      {"helper.json", config_text(settings)},
      {"queue.json", R"({"jobs":[{"id":"j1","prompt":"a red fox"}]})"},
      {"server.log", "started\n"},
      {"server.old.log", std::string(3000, 'x')},
  };
};

TEST_F(OldDataFolder, MovesOnceIntoTheXdgFolder) {
  // Set by hand: the folder named there is the data folder, and nothing moves.
  env.set("QUILLMERE_DATA_DIR", tmp / "elsewhere");
  ASSERT_TRUE(move_old_data_folder().ok());
  EXPECT_TRUE(std::filesystem::exists(old + "/helper.json"));
  env.unset("QUILLMERE_DATA_DIR");

  ASSERT_TRUE(move_old_data_folder().ok());
  EXPECT_EQ(data_dir(), now);
  expect_each_file_whole_once();
  EXPECT_EQ(load_config(), settings);
  // The Mac folders it needed are gone with it.
  EXPECT_FALSE(std::filesystem::exists(tmp / "home/Library"));
  // A later start finds nothing to move, and leaves alone the new folder and
  // a Library folder that is not the old place's.
  std::filesystem::create_directories(tmp / "home/Library/Application Support");
  ASSERT_TRUE(move_old_data_folder().ok());
  EXPECT_EQ(load_config(), settings);
  EXPECT_TRUE(std::filesystem::exists(tmp / "home/Library/Application Support"));
}

// WebKit has made the folder already, so the files move one by one. A start
// killed after any one of them leaves each file whole in one place and the
// settings still in the old folder, which therefore stays usable; the next
// start finishes the move.
TEST_F(OldDataFolder, KilledHalfWayTheNextStartFinishesIt) {
  const std::string webkit = now + "/localstorage/http_localhost_50109.localstorage";
  for (int steps = 1; steps < static_cast<int>(files.size()); ++steps) {
    SCOPED_TRACE(steps);
    std::filesystem::remove_all(tmp / "home");
    SetUp();
    std::filesystem::create_directories(now + "/localstorage");
    testing::write_text(webkit, "web data");

    pid_t pid = fork();
    if (pid == 0) {
      int done = 0;
      (void)move_old_data_folder([&] {
        if (++done == steps) ::raise(SIGKILL);
      });
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    expect_each_file_whole_once();
    {
      ScopedEnv at_old;
      at_old.set("QUILLMERE_DATA_DIR", old);
      EXPECT_EQ(load_config(), settings);
    }
    ASSERT_TRUE(move_old_data_folder().ok());
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(testing::read_text(now + "/" + name), bytes) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_EQ(testing::read_text(webkit), "web data");
    EXPECT_EQ(load_config(), settings);
  }
}

// The old place may be a link to the folder (kept on another disk, say): what
// the folder holds moves, and the link stays where the user put it.
TEST_F(OldDataFolder, LinkToTheFolderIsFollowed) {
  const std::string real = tmp / "elsewhere/Quillmere";
  std::filesystem::create_directories(tmp / "elsewhere");
  std::filesystem::rename(old, real);
  std::filesystem::create_symlink(real, old);

  ASSERT_TRUE(testing::succeeded(move_old_data_folder()));
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(testing::read_text(now + "/" + name), bytes) << name;
  }
  EXPECT_FALSE(std::filesystem::is_symlink(now));
  EXPECT_TRUE(std::filesystem::is_symlink(old));
  EXPECT_TRUE(std::filesystem::is_empty(real));
  EXPECT_EQ(load_config(), settings);
}

// A folder that cannot be listed moves nothing, and says so rather than
// passing for moved; its settings are read where they are meanwhile.
TEST_F(OldDataFolder, UnlistableFolderIsAFailureAndItsSettingsStayInForce) {
  std::filesystem::create_directories(now);
  std::filesystem::permissions(old, std::filesystem::perms::owner_exec);
  testing::PermissionsBindThisThread bound;
  EXPECT_EQ(testing::failure(move_old_data_folder()),
            "couldn't move " + old + " to " + now + ": Permission denied (os error 13)");
  EXPECT_EQ(load_config(), settings);
  EXPECT_FALSE(std::filesystem::exists(now + "/helper.json"));
  // Once the settings are saved in the data folder, they are the ones read.
  const Config chosen{"/chosen", std::nullopt, std::nullopt};
  ASSERT_TRUE(testing::succeeded(save_config(chosen)));
  EXPECT_EQ(load_config(), chosen);
  std::filesystem::permissions(old, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace quillmere
