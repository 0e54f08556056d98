#include "main/env_paths.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quillmere {
namespace {

// The data homes are covered through data_dir and the autostart path; the
// list of data folders is read only by the desktop-entry search.
TEST(EnvPaths, DataDirsKeepOnlyAbsoluteEntries) {
  testing::ScopedEnv env;
  using Dirs = std::vector<std::string>;
  struct Case {
    std::optional<std::string> value;
    Dirs dirs;
  };
  const Case cases[] = {
      {std::nullopt, {"/usr/local/share/", "/usr/share/"}},
      {"", {"/usr/local/share/", "/usr/share/"}},
      {"/opt/share", {"/opt/share"}},
      {"relative:/a::/b/:", {"/a", "/b/"}},
      {"relative", {}},
  };
  for (const Case& c : cases) {
    c.value ? env.set("XDG_DATA_DIRS", *c.value) : env.unset("XDG_DATA_DIRS");
    EXPECT_EQ(xdg_data_dirs(), c.dirs) << c.value.value_or("-");
  }
}

}  // namespace
}  // namespace quillmere
