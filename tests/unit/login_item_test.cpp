/*
 * Checks the text and place of the launch agent that opens the app at login, and the helpers it
 * rests on: escaping for property lists and finding the bundle from the executable's path. The
 * agent's text is compared byte for byte and then parsed with libplist, so that both the exact
 * wording and its meaning as a property list are held.
 */
#include "main/login_item.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "main/app_config.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using testing::ScopedEnv;

TEST(LoginItem, PathFollowsHome) {
  ScopedEnv env;
  env.unset("HOME");
  // Set to show that the data folder does not move the agent's path; without HOME the path falls
  // back to /tmp.
  env.set("QUILLMERE_DATA_DIR", "/elsewhere");
  EXPECT_EQ(launch_agent_path(), "/tmp/Library/LaunchAgents/" + app_identifier() + ".plist");
  env.set("HOME", "/Users/u");
  EXPECT_EQ(launch_agent_path(), "/Users/u/Library/LaunchAgents/" + app_identifier() + ".plist");
}

TEST(LoginItem, EscapingHandlesAmpersandFirst) {
  // Were "<" replaced before "&", its new "&lt;" would turn into "&amp;lt;". The ">" and both
  // quotes stay as they are.
  EXPECT_EQ(escape_plist_text("a&b<c>d\"e'f"), "a&amp;b&lt;c>d\"e'f");
  EXPECT_EQ(escape_plist_text("&lt;"), "&amp;lt;");
}

TEST(LoginItem, BundlePathMustEndInDotApp) {
  // The executable must sit in Contents/MacOS under a folder with a name before ".app": "/x/.app"
  // has none, and ".APP" fails because case counts.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/Applications/Quillmere.app/Contents/MacOS/quillmere", "/Applications/Quillmere.app"},
      {"/Users/u/Desktop/Q.app/Contents/MacOS/q", "/Users/u/Desktop/Q.app"},
      {"/Applications/Quillmere.APP/Contents/MacOS/quillmere", std::nullopt},
      {"/x/.app/Contents/MacOS/q", std::nullopt},
      {"/work/build/tests/unit_tests", std::nullopt},
      {"Q.app/Contents/MacOS/q", "Q.app"},
      {"Contents/MacOS/q", std::nullopt},
      {"/MacOS/q", std::nullopt},
  };
  for (const auto& [exe, bundle] : cases) EXPECT_EQ(application_bundle_path(exe), bundle) << exe;
}

TEST(LoginItem, AgentTextIsTheTenLinesAndAPropertyList) {
  std::string text = launch_agent_text("/Apps/A&B <x>.app");
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>" +
                app_identifier() +
                "</string>\n"
                "  <key>ProgramArguments</key>\n"
                "  <array><string>/usr/bin/open</string><string>-a</string>"
                "<string>/Apps/A&amp;B &lt;x>.app</string><string>--args</string>"
                "<string>--login</string></array>\n"
                "  <key>RunAtLoad</key><true/>\n"
                "</dict>\n"
                "</plist>\n");

  // Read back by a real property-list reader.
  plist_t root = nullptr;
  plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
  // The calls below need a parsed tree, so a failed parse ends the test here.
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
  EXPECT_EQ(plist_dict_get_size(root), 3u);
  char* label = nullptr;
  plist_get_string_val(plist_dict_get_item(root, "Label"), &label);
  EXPECT_EQ(std::string(label), app_identifier());
  // libplist hands out a copy of the string, which the caller frees; the nodes belong to root and
  // go with plist_free.
  std::free(label);
  plist_t args = plist_dict_get_item(root, "ProgramArguments");
  ASSERT_EQ(plist_array_get_size(args), 5u);
  char* app = nullptr;
  // Item 2 follows /usr/bin/open and -a; the reader has turned the entities back into the plain
  // path.
  plist_get_string_val(plist_array_get_item(args, 2), &app);
  EXPECT_EQ(std::string(app), "/Apps/A&B <x>.app");
  std::free(app);
  uint8_t run = 0;
  plist_get_bool_val(plist_dict_get_item(root, "RunAtLoad"), &run);
  EXPECT_TRUE(run);
  plist_free(root);
}

}  // namespace
}  // namespace quillmere
