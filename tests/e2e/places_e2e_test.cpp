// Where the program keeps its data on Linux, on the real bundle: with no
// QUILLMERE_DATA_DIR the data folder is $XDG_DATA_HOME/quillmere, and a
// folder an earlier build left at the Mac's place is moved there before the
// settings are read, so the program starts as it was left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "e2e/bundle_fixture.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::Program;

TEST_F(Program, AnOldDataFolderMovesToTheXdgDataFolderAtStart) {
  namespace fs = std::filesystem;
  const std::string home = tmp / "home";
  const std::string old = home + "/Library/Application Support/Quillmere";
  const std::string now = tmp / "xdg-data/quillmere";
  // The fixture's data folder, with its settings, where an earlier build kept it.
  fs::create_directories(fs::path(old).parent_path());
  fs::rename(data, old);
  testing::write_text(old + "/server.log", "a line from before\n");
  testing::write_text(old + "/server.old.log", "an older log\n");
  const std::string settings = testing::read_text(old + "/helper.json");
  std::erase_if(env, [](const auto& e) { return e.first == "QUILLMERE_DATA_DIR"; });
  env.emplace_back("XDG_DATA_HOME", tmp / "xdg-data");

  pid = start();
  ASSERT_TRUE(eventually([&] {
    return status_line() == "Running \u00B7 images in ~/Pictures/Made here";
  })) << status_line();
  EXPECT_FALSE(fs::exists(home + "/Library"));
  EXPECT_EQ(testing::read_text(now + "/helper.json"), settings);
  EXPECT_EQ(testing::read_text(now + "/server.old.log"), "an older log\n");
  // The server writes on in the moved log, from the new folder.
  EXPECT_TRUE(eventually([&] {
    std::string log = testing::read_text(now + "/server.log");
    return log.starts_with("a line from before\n") && log.size() > 19;
  }));
  EXPECT_TRUE(server_listening());

  ASSERT_TRUE(choose("Quit Quillmere"));
  auto status = ended(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace quillmere
