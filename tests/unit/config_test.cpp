/*
 * Checks the settings from text to disk: the strict JSON reader, the exact writer, saving and
 * loading through helper.json, and the paths worked out from the environment. save_config() and
 * load_config() take no path, so the tests that save point QUILLMERE_DATA_DIR at a temporary
 * folder first. Where a save is made to fail or is killed, it runs in a forked child, and the
 * parent then judges the file left behind.
 */
#include "main/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "main/env_paths.h"
#include "platform/files.h"
#include "platform/system_programs.h"
#include "support/config_print.h"
#include "support/other_user.h"
#include "support/results.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// An expected Config{} is a valid file that sets nothing, which is different from nullopt.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Config> expected;  // nullopt: malformed
};

// A known key must hold a string or null and may appear once, and a null counts as an appearance.
// Other keys may repeat and hold any value, as long as it is valid JSON. Only white space may
// surround the object, so even a NUL byte after it makes the file malformed.
TEST(Settings, ReaderAcceptsOnlyTheStrictForm) {
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", Config{}},
      {"all three", R"({"outputDir":"/a","ltxBin":"/l","h3Bin":"/h"})", Config{"/a", "/l", "/h"}},
      {"null is absent", R"({"outputDir":null})", Config{}},
      {"empty string is present", R"({"outputDir":""})", Config{"", {}, {}}},
      {"any order and white space", " \t\r\n{ \"h3Bin\" : \"x\" ,\n\"outputDir\":\"y\"}\n",
       Config{"y", {}, "x"}},
      {"unknown keys skipped, may repeat", R"({"a":[1,{"b":2}],"a":true,"outputDir":"o"})",
       Config{"o", {}, {}}},
      {"escapes decoded", R"({"outputDir":"a\"b\\c\u00e9\n"})",
       Config{"a\"b\\c\xC3\xA9\n", {}, {}}},
      {"number value", R"({"outputDir":1,"ltxBin":"/l"})", std::nullopt},
      {"boolean value", R"({"ltxBin":true})", std::nullopt},
      {"array value", R"({"h3Bin":["x"]})", std::nullopt},
      {"object value", R"({"outputDir":{}})", std::nullopt},
      {"repeated key", R"({"outputDir":"a","outputDir":"b"})", std::nullopt},
      {"repeated after null", R"({"outputDir":null,"outputDir":"b"})", std::nullopt},
      {"trailing text", R"({"ltxBin":"/l"}x)", std::nullopt},
      {"trailing text after a NUL byte", R"({"ltxBin":"/l"})" + std::string(1, '\0') + "x",
       std::nullopt},
      {"NUL byte after the object", "{}" + std::string(1, '\0'), std::nullopt},
      {"two objects", "{}{}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \n", std::nullopt},
      {"not an object", R"(["outputDir"])", std::nullopt},
      {"bare string", R"("x")", std::nullopt},
      {"not UTF-8", "{\"outputDir\":\"\xFF\"}", std::nullopt},
      {"form feed is not JSON white space", "\f{}", std::nullopt},
      // Values the program never reads do not spoil the file, however odd.
      {"number beyond double range elsewhere", R"({"outputDir":"/a", "note": 1e999})",
       Config{"/a", {}, {}}},
      {"lone surrogates elsewhere", R"({"x\ud800":"\udc00\ud83d","outputDir":"/a"})",
       Config{"/a", {}, {}}},
      {"deep nesting elsewhere",
       "{\"n\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"ltxBin\":\"/l\"}",
       Config{{}, "/l", {}}},
      {"surrogate pair decoded", R"({"outputDir":"\ud83d\ude00"})",
       Config{"\xF0\x9F\x98\x80", {}, {}}},
      {"escaped known key still counts", R"({"outputDir":"a","\u006futputDir":"b"})", std::nullopt},
      // ...but they must still be JSON, and the known keys keep their rules.
      {"lone surrogate in a known key", R"({"outputDir":"\ud800"})", std::nullopt},
      {"bad number elsewhere", R"({"n":01,"outputDir":"/a"})", std::nullopt},
      {"bad escape elsewhere", R"({"n":"\x","outputDir":"/a"})", std::nullopt},
      {"raw control character elsewhere", "{\"n\":\"\t\",\"outputDir\":\"/a\"}", std::nullopt},
      {"unclosed array elsewhere", R"({"n":[1,2,"outputDir":"/a"})", std::nullopt},
      {"trailing comma", R"({"outputDir":"/a",})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_config(c.text), c.expected) << c.name;
  }
}

TEST(Settings, WriterProducesTheExactFiveLines) {
  // An absent value is written as null rather than left out, and no line break follows the closing
  // brace.
  EXPECT_EQ(config_text(Config{"/Users/user/Pictures/Quillmere", {}, {}}),
            "{\n  \"outputDir\": \"/Users/user/Pictures/Quillmere\",\n  \"ltxBin\": null,\n"
            "  \"h3Bin\": null\n}");
  EXPECT_EQ(config_text(Config{"q\"b\\s/\xC3\xA9", "\b\t\n\f\r", std::string("\x01\x1f", 2)}),
            "{\n  \"outputDir\": \"q\\\"b\\\\s/\xC3\xA9\",\n  \"ltxBin\": \"\\b\\t\\n\\f\\r\",\n"
            "  \"h3Bin\": \"\\u0001\\u001f\"\n}");
}

TEST(Settings, RoundTripThroughTheFile) {
  TempDir tmp;
  ScopedEnv env;
  env.set("QUILLMERE_DATA_DIR", tmp / "deep/data");
  // A missing file loads as empty settings, not as an error.
  EXPECT_EQ(load_config(), Config{});  // no file yet

  Config c{"/pics/with \"quote\" and \\ slash", std::nullopt, "/h3"};
  ASSERT_TRUE(testing::succeeded(save_config(c)));  // creates the folder with its parents
  EXPECT_EQ(load_config(), c);
  EXPECT_EQ(testing::read_text(tmp / "deep/data/helper.json"), config_text(c));

  // Unknown keys are forgotten by the next save.
  testing::write_text(tmp / "deep/data/helper.json", R"({"extra":1,"outputDir":"/o"})");
  // A Config has no place for "extra", so loading drops it and saving writes only the three known
  // keys.
  ASSERT_TRUE(testing::succeeded(save_config(load_config())));
  EXPECT_EQ(testing::read_text(tmp / "deep/data/helper.json"), config_text(Config{"/o", {}, {}}));
  // Nothing but the settings file is left in the folder.
  int entries = 0;
  // A temporary left behind by either save would raise the count above 1.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp / "deep/data")) ++entries;
  EXPECT_EQ(entries, 1);
}

// A save that fails part way (a file size limit stops the write, as a full
// disk would) says so, and leaves the old settings as they were and no
// temporary behind.
TEST(Settings, FailedSaveLeavesTheOldFileWhole) {
  TempDir tmp;
  ScopedEnv env;
  env.set("QUILLMERE_DATA_DIR", tmp / "data");
  const Config old{"/old", "/ltx", std::nullopt};
  ASSERT_TRUE(testing::succeeded(save_config(old)));
  // The 4000-character path makes this text longer than the 1000-byte limit set below, so the save
  // has to fail part way.
  const Config larger{std::string(4000, 'n'), std::nullopt, "/h3"};
  // The limit is lowered in a child because an ordinary process cannot raise its hard limit again,
  // and the rest of the tests must still be able to write.
  pid_t pid = fork();
  if (pid == 0) {
    // Writes past 1000 bytes fail with EFBIG rather than end the process.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Proves first that the limit really stops a write. Without this, a save that succeeded could
    // not be told from one that wrongly reported success.
    if (files::write_file(tmp / "probe", config_text(larger)).ok()) _exit(1);
    // The failure says which file and why.
    Status saved = save_config(larger);
    // _exit() skips destructors and exit handlers, so the child does not remove the temporary
    // folder the parent still has to inspect. Error 27 is EFBIG; 0 means the message matched and 2
    // means it did not.
    _exit(saved.error() == tmp / "data/helper.json: File too large (os error 27)" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 1) << "the size limit did not stop a write, so no save failed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not report its failure as it should";
  EXPECT_EQ(testing::read_text(tmp / "data/helper.json"), config_text(old));
  // The list also shows that the failed probe write left no file of its own.
  EXPECT_EQ(files::list_dir(tmp / "data"), std::vector<std::string>{"helper.json"});
}

// A process killed in the middle of saving leaves the old or the new
// settings, never an empty or half-written file.
TEST(Settings, KilledSaveNeverDamagesTheFile) {
  TempDir tmp;
  ScopedEnv env;
  env.set("QUILLMERE_DATA_DIR", tmp.path());
  // The two settings differ in all three fields, so a mixture of them equals neither.
  const Config a{std::string(4000, 'a'), "/ltx", std::nullopt};
  const Config b{std::string(4000, 'b'), std::nullopt, "/h3"};
  ASSERT_TRUE(testing::succeeded(save_config(a)));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      // The child never leaves this loop by itself; only the kill below ends it.
      for (;;) {
        (void)save_config(b);
        (void)save_config(a);
      }
    }
    // The wait runs from 2 to 8 milliseconds, so the kills land at different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 7));
    kill(pid, SIGKILL);
    // Waiting for the child makes sure it has stopped writing before the file is read, and leaves
    // no zombie process.
    waitpid(pid, nullptr, 0);
    Config now = load_config();
    EXPECT_TRUE(now == a || now == b) << "round " << round;
  }
}

TEST(Settings, DerivedPaths) {
  ScopedEnv env;
  // With HOME unset, the home folder falls back to /tmp, and the paths below are built from that.
  env.unset("HOME");
  env.unset("QUILLMERE_DATA_DIR");
  platform::set_data_folder_form(platform::DataFolderForm::ApplicationSupport);
  EXPECT_EQ(home_dir(), "/tmp");
  EXPECT_EQ(data_dir(), "/tmp/Library/Application Support/Quillmere");
  platform::set_data_folder_form(platform::DataFolderForm::XdgData);
  struct Case {
    std::optional<std::string> home, xdg;
    std::string data;
  };
  // XDG_DATA_HOME counts only when it is an absolute path: unset, empty and relative values all
  // give the default under the home folder. A trailing slash is not doubled, so "/srv/data/" gives
  // "/srv/data/quillmere".
  const std::vector<Case> cases = {
      {"/home/u", std::nullopt, "/home/u/.local/share/quillmere"},
      {"/home/u", "", "/home/u/.local/share/quillmere"},
      {"/home/u", "relative", "/home/u/.local/share/quillmere"},
      {"/home/u", "/srv/data/", "/srv/data/quillmere"},
      {std::nullopt, std::nullopt, "/tmp/.local/share/quillmere"},
  };
  for (const Case& c : cases) {
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    c.xdg ? env.set("XDG_DATA_HOME", *c.xdg) : env.unset("XDG_DATA_HOME");
    EXPECT_EQ(data_dir(), c.data) << c.home.value_or("-") << " " << c.xdg.value_or("-");
  }
  // The last case above left HOME unset, which is why these paths start with /tmp. Adding a case
  // with a home after it would change them.
  EXPECT_EQ(application_support_dir(), "/tmp/Library/Application Support/Quillmere");
  EXPECT_EQ(suggested_image_folder(), "/tmp/Pictures/Quillmere");
  env.set("HOME", "/Users/user/");
  EXPECT_EQ(pictures_folder(), "/Users/user/Pictures");
  env.set("QUILLMERE_DATA_DIR", "/x/y");
  EXPECT_EQ(settings_path(), "/x/y/helper.json");
  // An empty QUILLMERE_DATA_DIR still counts as set: it does not fall back to the default folder,
  // and the settings path becomes relative.
  env.set("QUILLMERE_DATA_DIR", "");
  EXPECT_EQ(data_dir(), "");
  EXPECT_EQ(settings_path(), "helper.json");
}

TEST(Settings, DisplayPathComparesWholeComponents) {
  ScopedEnv env;
  env.set("HOME", "/Users/user");
  // "/Users/username" starts with the text "/Users/user" but is another folder, so it is not
  // shortened. Repeated and trailing slashes make no difference to the match, and the home folder
  // itself is shown as "~/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/user/Pictures/Quillmere", "~/Pictures/Quillmere"},
      {"/Users/user/Pictures/", "~/Pictures"},
      {"/Users/user", "~/"},
      {"/Users/user/", "~/"},
      {"/Users//user/a", "~/a"},
      {"/Users/username/Pictures", "/Users/username/Pictures"},
      {"/Volumes/Disk/Images", "/Volumes/Disk/Images"},
      {"relative/path", "relative/path"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(display_path(in), out) << in;
  env.set("HOME", "/Users/user/");
  EXPECT_EQ(display_path("/Users/user/x"), "~/x");
}

// Replacing the file keeps what writing it in place kept: a link stays a
// link, the permission bits stay, and a save killed earlier leaves nothing.
TEST(Settings, SaveKeepsTheLinkAndPermissionsAndClearsStaleTemporaries) {
  TempDir tmp;
  ScopedEnv env;
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "real");
  env.set("QUILLMERE_DATA_DIR", tmp / "data");
  testing::write_text(tmp / "real/settings.json", "{}");
  // The mode is set explicitly so that a replacement file created with default permissions would
  // show up as a difference.
  ASSERT_EQ(::chmod((tmp / "real/settings.json").c_str(), 0600), 0);
  // The link is relative to the folder it lies in, so a save has to resolve it from data, not from
  // the working directory.
  std::filesystem::create_symlink("../real/settings.json", tmp / "data/helper.json");

  // A temporary of a process that is gone, and one of a save still running.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string stale = tmp / ("real/settings.json.tmp-" + std::to_string(gone) + "-0");
  // The process number in the name tells a stale temporary from one in use. The parent of this
  // test is another process that is still running, so its file must survive the save.
  const std::string running = tmp / ("real/settings.json.tmp-" + std::to_string(getppid()) + "-0");
  testing::write_text(stale, "{");
  testing::write_text(running, "{");

  ASSERT_TRUE(testing::succeeded(save_config(Config{"/new", {}, {}})));

  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "data/helper.json"));
  EXPECT_EQ(load_config(), (Config{"/new", {}, {}}));
  EXPECT_EQ(testing::read_text(tmp / "real/settings.json"), config_text(Config{"/new", {}, {}}));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "real/settings.json").c_str(), &st), 0);
  // The mask keeps the permission bits along with set-id and sticky, and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(running));
  // Nothing of this save is left beside the file.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp / "real")) ++entries;
  EXPECT_EQ(entries, 2);  // the file and the running save's temporary

  // A dangling link gets its target made.
  std::filesystem::remove(tmp / "data/helper.json");
  // Here the link leads to a file that does not exist yet. The save must create that file rather
  // than put a regular file in the link's place.
  std::filesystem::create_symlink(tmp / "real/later.json", tmp / "data/helper.json");
  ASSERT_TRUE(testing::succeeded(save_config(Config{"/later", {}, {}})));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "data/helper.json"));
  EXPECT_EQ(testing::read_text(tmp / "real/later.json"), config_text(Config{"/later", {}, {}}));
}

}  // namespace
}  // namespace quillmere
