// osascript run as the program runs it: a recording stand-in in its place.
#include <gtest/gtest.h>

#include <filesystem>

#include "main/applescript.h"
#include "platform/system_programs.h"
#include "support/fake_program.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using testing::FakeProgram;
using testing::ScopedEnv;
using testing::TempDir;

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_system_programs({osascript.path(), "/nonexistent/open", "/nonexistent/plutil"});
    env.set("HOME", tmp.path());
  }
  TempDir tmp;
  ScopedEnv env;
  FakeProgram osascript{tmp.path(), "osascript"};
};

TEST_F(Runner, OutputIsTrimmedAndFailuresGiveNothing) {
  osascript.answer(0, "  Use this folder\n");
  osascript.answer(1, "Use this folder\n");     // Cancel: the script ended with an error
  osascript.answer(0, "\xFF ok \xE2\x80\xA8");  // bad byte replaced; U+2028 is white space
  EXPECT_EQ(run_osascript("s1"), "Use this folder");
  EXPECT_EQ(run_osascript("s2"), std::nullopt);
  EXPECT_EQ(run_osascript("s3"), "\xEF\xBF\xBD ok");
  auto calls = osascript.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-e", "s1"}));
}

TEST_F(Runner, MissingRunnerGivesNothing) {
  platform::set_system_programs({tmp / "missing", "", ""});
  EXPECT_EQ(run_osascript("x"), std::nullopt);
  show_alert("t", "m");  // returns at once, without a word
}

TEST_F(Runner, ChooseFolderStartsInPicturesUnlessTheStartIsAFolder) {
  std::filesystem::create_directories(tmp / "Images");
  testing::write_text(tmp / "file", "");
  osascript.answer(0, "/Volumes/Disk/Chosen/\n");
  osascript.answer(0, "/\n");
  osascript.answer(1);
  EXPECT_EQ(choose_folder("P", tmp / "Images"), "/Volumes/Disk/Chosen");
  EXPECT_EQ(choose_folder("P", tmp / "file"), "");  // the disk root comes back empty
  EXPECT_EQ(choose_folder("P", tmp / "nowhere"), std::nullopt);
  auto calls = osascript.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0][1], choose_folder_script("P", tmp / "Images"));
  EXPECT_EQ(calls[1][1], choose_folder_script("P", tmp / "Pictures"));
  EXPECT_EQ(calls[2][1], choose_folder_script("P", tmp / "Pictures"));
}

}  // namespace
}  // namespace quillmere
