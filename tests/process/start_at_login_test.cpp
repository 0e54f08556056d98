// Start at login turned on and off, as a launch agent and as an autostart
// entry a session starts, and the alerts when it cannot be.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "main/app_config.h"
#include "main/applescript.h"
#include "main/login_item.h"
#include "platform/files.h"
#include "platform/system_programs.h"
#include "support/app_fixture.h"
#include "support/desktop_entry.h"
#include "support/fake_program.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using platform::LoginItemForm;
using testing::ScopedEnv;
using testing::TempDir;
using Argv = std::vector<std::string>;

// alerts_after_one_that_must_come() looks for exactly this script, so the choice passed to it has
// to fail for this reason and no other.
const std::string kOutsideABundle = alert_script(
    "Couldn't change Start at login", "Start at login works once Quillmere is in Applications.");

// The alert scripts run once one more choice that must alert (the program
// outside a bundle) has shown its alert: an alert an earlier choice started
// on its own thread has had as long to come, so its absence means something.
std::vector<std::string> alerts_after_one_that_must_come(testing::AppFixture& fx,
                                                         const testing::FakeProgram& osascript,
                                                         const std::function<void()>& choice) {
  choice();
  auto scripts = [&] {
    std::vector<std::string> out;
    // Each call is an argument vector with the script at index 1; a call without one is kept as an
    // empty string, so it still shows up in the comparison.
    for (const auto& call : osascript.calls()) out.push_back(call.size() > 1 ? call[1] : "");
    return out;
  };
  EXPECT_TRUE(fx.wait_until([&] {
    auto seen = scripts();
    return std::find(seen.begin(), seen.end(), kOutsideABundle) != seen.end();
  })) << "the alert that must come never did";
  // Goes on running the shell for 200 ms after the expected alert, so that one arriving slightly
  // behind it is also in the returned list.
  fx.shell.run_until([] { return false; }, std::chrono::milliseconds(200));
  return scripts();
}

// A script at `path` that writes its own argument vector, $0 first, to
// `record` (NUL-separated, renamed into place when whole).
void write_recorder(const std::string& path, const std::string& record) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The rename means that once the record exists it is complete, which is what recorded() relies
  // on when it waits for the file to appear. The record path is pasted between single quotes, so
  // it must not contain one itself; the script's own path may, because it is read from $0.
  testing::write_text(path, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + record +
                                ".part'\nmv '" + record + ".part' '" + record + "'\n");
  ::chmod(path.c_str(), 0755);
}

// What the recorder wrote, once it has; nothing when it never ran.
std::optional<Argv> recorded(const std::string& record) {
  // Waits up to 200 times 50 ms, or ten seconds, because the launched program runs on its own and
  // may write after the launch has returned.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!std::filesystem::exists(record)) return std::nullopt;
  std::string raw = testing::read_text(record);
  Argv args;
  // Every NUL closes one argument, so an empty argument is kept, and bytes after the last NUL
  // would be dropped. For a record holding "/q", NUL, "--login", NUL the result is {"/q",
  // "--login"}.
  for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(raw.substr(start, end - start));
  }
  return args;
}

// Starts the entry the way a session's autostart does.
bool gio_launch(const std::string& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  // GIO gives null for an entry it cannot load, including one whose TryExec program is missing, so
  // there is nothing to launch or release here.
  if (info == nullptr) return false;
  GError* error = nullptr;
  bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_object_unref(info);
  return ok;
}

// Runs the launch agent form with the home and config folders inside a temporary directory, so no
// real login item is touched. The tests drive choose() and then look at three results: the menu
// mark, the agent file and the scripts given to the fake osascript.
class StartAtLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tmp.path());
    env.set("XDG_CONFIG_HOME", tmp / "config");
    platform::set_system_programs({osascript.path(), tmp / "open", tmp / "plutil"});
    platform::set_login_item_form(LoginItemForm::LaunchAgent);
  }
  // The form is set outside the fixture and would outlast it, so it is put back for the tests that
  // run afterwards.
  void TearDown() override { platform::set_login_item_form(LoginItemForm::Autostart); }
  // The user chose the item: the shell flipped the mark, then the command runs.
  void choose(bool mark, const std::string& exe) {
    // A failed assertion here leaves choose() but not the calling test, which then carries on
    // without the command having run.
    ASSERT_TRUE(fx.shell.set_item_checked(fx.app.ui().login_item, mark).ok());
    set_start_at_login(fx.app, exe);
  }
  bool mark() { return *fx.shell.item_checked(fx.app.ui().login_item); }
  // Needed before a test reads the first call: the alert is started on another thread and may not
  // have been recorded when choose() returns.
  void wait_for_alert() {
    EXPECT_TRUE(fx.wait_until([&] { return !osascript.calls().empty(); }));
  }

  // Must stay ahead of osascript and exe, whose initializers use its path; members are built in
  // the order they are declared.
  TempDir tmp;
  ScopedEnv env;
  testing::AppFixture fx;
  testing::FakeProgram osascript{tmp.path(), "osascript"};
  const std::string exe = tmp.path() + "/My Apps/Quillmere.app/Contents/MacOS/quillmere";
};

TEST_F(StartAtLogin, OnWritesTheAgentAndOffDeletesIt) {
  choose(true, exe);
  EXPECT_TRUE(mark());
  EXPECT_EQ(testing::read_text(launch_agent_path()),
            launch_agent_text(tmp.path() + "/My Apps/Quillmere.app"));
  choose(false, exe);
  EXPECT_FALSE(std::filesystem::exists(launch_agent_path()));
  choose(false, exe);  // no file: nothing to report
  // A list of exactly one script proves that the three choices above raised no alert, since any of
  // theirs would be listed as well.
  EXPECT_EQ(alerts_after_one_that_must_come(fx, osascript,
                                            [&] { choose(true, tmp / "build/quillmere"); }),
            Argv{kOutsideABundle});
}

TEST_F(StartAtLogin, OutsideABundleTheMarkGoesBackOffWithAnAlert) {
  choose(true, tmp / "build/quillmere");
  EXPECT_FALSE(mark());
  EXPECT_FALSE(std::filesystem::exists(launch_agent_path()));
  wait_for_alert();
  EXPECT_EQ(osascript.calls().at(0).at(1), kOutsideABundle);
}

TEST_F(StartAtLogin, FolderThatCannotBeMadeIsReported) {
  std::filesystem::create_directories(tmp / "Library");
  // With a plain file where the folder belongs, making the folder fails with EEXIST, which is
  // error 17 in the expected alert.
  testing::write_text(tmp / "Library/LaunchAgents", "a file in the way");
  choose(true, exe);
  EXPECT_FALSE(mark());
  wait_for_alert();
  EXPECT_EQ(osascript.calls().at(0).at(1),
            alert_script("Couldn't change Start at login", "File exists (os error 17)"));
}

TEST(Autostart, PathFollowsXdgConfigHomeWhenAbsolute) {
  ScopedEnv env;
  const std::string name = "/autostart/" + app_identifier() + ".desktop";
  struct Case {
    std::optional<std::string> home, config;
    std::string path;
  };
  // An empty or relative XDG_CONFIG_HOME counts as not set and falls back to .config under HOME. A
  // trailing slash must not be doubled, so "/srv/cfg/" and "/srv/cfg" give the same path, and
  // without HOME the base is /tmp.
  const std::vector<Case> cases = {
      {"/home/u", std::nullopt, "/home/u/.config" + name},
      {"/home/u", "", "/home/u/.config" + name},
      {"/home/u", "relative/cfg", "/home/u/.config" + name},
      {"/home/u", "/srv/cfg", "/srv/cfg" + name},
      {"/home/u", "/srv/cfg/", "/srv/cfg" + name},
      {std::nullopt, std::nullopt, "/tmp/.config" + name},
  };
  for (const Case& c : cases) {
    // An absent value removes the variable while an empty string sets it to nothing; the table has
    // both for XDG_CONFIG_HOME because they are different inputs with the same result.
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    c.config ? env.set("XDG_CONFIG_HOME", *c.config) : env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(autostart_path(), c.path) << c.home.value_or("-") << " " << c.config.value_or("-");
  }
  env.set("HOME", "/home/u");
  platform::set_login_item_form(LoginItemForm::LaunchAgent);
  EXPECT_EQ(login_item_path(), launch_agent_path());
  // Besides checking the second form, this leaves Autostart selected when the test ends.
  platform::set_login_item_form(LoginItemForm::Autostart);
  EXPECT_EQ(login_item_path(), autostart_path());
}

TEST(Autostart, ExecQuotingThenStringEscaping) {
  // Argument, then its Exec form, then that form as written in the file.
  const std::vector<std::array<std::string, 3>> cases = {
      {"/usr/lib/q/Q.app/Contents/MacOS/q", "/usr/lib/q/Q.app/Contents/MacOS/q",
       "/usr/lib/q/Q.app/Contents/MacOS/q"},
      {"/a b/q", "\"/a b/q\"", "\"/a b/q\""},
      {"/a\"b/q", "\"/a\\\"b/q\"", "\"/a\\\\\"b/q\""},
      {"/it's/q", "\"/it's/q\"", "\"/it's/q\""},
      {"/$HOME/`x`/q", "\"/\\$HOME/\\`x\\`/q\"", "\"/\\\\$HOME/\\\\`x\\\\`/q\""},
      {"/back\\slash", "\"/back\\\\slash\"", "\"/back\\\\\\\\slash\""},
      {"/100%/q", "/100%%/q", "/100%%/q"},
      {"/tab\there", "\"/tab\there\"", "\"/tab\\there\""},
      {"/line\nbreak", "\"/line\nbreak\"", "\"/line\\nbreak\""},
      {"/x=y/ü/q", "/x=y/ü/q", "/x=y/ü/q"},
      {"", "\"\"", "\"\""},
  };
  // The order of the two layers matters, because a reader undoes them in reverse. For /a"b/q the
  // quoting gives "/a\"b/q", and the escaping then doubles the backslash to give "/a\\"b/q". A
  // percent sign is doubled by the first layer but needs no quotes.
  for (const auto& [arg, exec, written] : cases) {
    EXPECT_EQ(quote_exec_argument(arg), exec) << arg;
    EXPECT_EQ(escape_desktop_value(quote_exec_argument(arg)), written) << arg;
  }
  // Each of these characters alone has to bring on the quotes, including those that get no
  // backslash inside them, such as the space and the semicolon.
  for (char c : std::string(" \t\n\"'\\><~|&;$*?#()`")) {
    std::string arg = std::string("/a") + c + "b";
    EXPECT_EQ(quote_exec_argument(arg).front(), '"') << arg;
  }
}

TEST(Autostart, EntryTextIsReadBackByGioToTheSameArguments) {
  TempDir tmp;
  const std::string plain = tmp / "Plain.app/Contents/MacOS/quillmere";
  const std::string quoted = tmp / "My \"Best\" Apps/It's.app/Contents/MacOS/quillmere";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {plain, "Exec=" + plain + " --login\n"},
      {quoted, "Exec=\"" + tmp.path() +
                   "/My \\\\\"Best\\\\\" Apps/It's.app/Contents/MacOS/quillmere\" --login\n"},
  };
  // Numbers the record and entry files, so entry0.desktop belongs to the plain path; the check
  // after the loop depends on that.
  int n = 0;
  for (const auto& [exe, exec_line] : cases) {
    auto text = autostart_text(exe);
    ASSERT_TRUE(text) << exe;
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quillmere\n"
              "TryExec=" +
                  exe + "\n" + exec_line +
                  "Icon=quillmere\n"
                  "X-GNOME-Autostart-enabled=true\n");
    // GIO only takes an entry whose program exists.
    write_recorder(exe, tmp / ("record." + std::to_string(n)));
    std::string entry = tmp / ("entry" + std::to_string(n) + ".desktop");
    testing::write_text(entry, *text);
    EXPECT_EQ(testing::gio_exec_argv(entry), (Argv{exe, "--login"})) << exe;
    ++n;
  }
  // Once the program is gone the session passes the entry by.
  std::filesystem::remove(plain);
  // The entry file is unchanged, but its TryExec line now names a missing program, so GIO refuses
  // to load it.
  GDesktopAppInfo* gone = g_desktop_app_info_new_from_filename((tmp / "entry0.desktop").c_str());
  EXPECT_EQ(gone, nullptr);
  if (gone != nullptr) g_object_unref(gone);
  // The byte 0xff cannot occur in UTF-8, so no entry text can be made for this path and the result
  // is empty.
  EXPECT_EQ(autostart_text(tmp / "bad\xff.app/Contents/MacOS/q"), std::nullopt);
  // GIO looks for the program before it turns "%%" back into "%".
  auto percent = autostart_text("/opt/100%/Q.app/Contents/MacOS/q");
  ASSERT_TRUE(percent);
  // The shell stands in as the program GIO looks for, and the real path comes to it as $0. Undoing
  // the string escapes and then the quoting leaves the command exec "$0" --login. The path is
  // passed as an argument, so the shell does not parse its characters, and exec keeps the argument
  // vector down to the path and --login.
  EXPECT_NE(percent->find("\nExec=/bin/sh -c \"exec \\\\\"\\\\$0\\\\\" --login\" "
                          "/opt/100%%/Q.app/Contents/MacOS/q\n"),
            std::string::npos)
      << *percent;
}

// Whatever a path holds, the session starts the very same file with
// "--login" and nothing else.
TEST(Autostart, LaunchedEntryStartsTheProgramWithLogin) {
  TempDir tmp;
  // These names cover what each reader could misread: shell expansion ($HOME, backticks, globs),
  // the entry's own escapes (backslash, tab, newline) and field codes, where an undoubled %f would
  // be taken as a place for a file name.
  const std::vector<std::string> dirs = {
      "plain",      "with space",  "dq\"uote",  "sq'uote",        "dollar$HOME",
      "back`tick`", "back\\sl",    "per%cent",  "tab\tand\nline", "semi;amp&pipe|",
      "glob*?[x]",  "tilde~#hash", "eq=ual %f",
  };
  int n = 0;
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    const std::string exe = tmp / ("apps/" + dir + "/Q.app/Contents/MacOS/quillmere");
    // The record is named by number and not after dir, since write_recorder() puts this path
    // between single quotes and one of the names contains a quote.
    const std::string record = tmp / ("record." + std::to_string(n));
    write_recorder(exe, record);
    auto text = autostart_text(exe);
    ASSERT_TRUE(text);
    // The increment comes after the record name was built, so the entry and the record of one case
    // share a number.
    std::string entry = tmp / ("entry" + std::to_string(n++) + ".desktop");
    testing::write_text(entry, *text);
    ASSERT_TRUE(gio_launch(entry));
    EXPECT_EQ(recorded(record), (Argv{exe, "--login"}));
  }
}

// The same menu choices in the autostart form. Home and config are separate folders here, so a
// test can tell an entry written under config from a launch agent wrongly written under home.
class AutostartLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tmp / "home");
    env.set("XDG_CONFIG_HOME", tmp / "config");
    platform::set_system_programs({osascript.path(), tmp / "open", tmp / "plutil"});
    platform::set_login_item_form(LoginItemForm::Autostart);
  }
  void choose(bool mark, const std::string& exe) {
    ASSERT_TRUE(fx.shell.set_item_checked(fx.app.ui().login_item, mark).ok());
    set_start_at_login(fx.app, exe);
  }
  bool mark() { return *fx.shell.item_checked(fx.app.ui().login_item); }
  // Waits for an alert and returns the script of the first call recorded, or an empty string after
  // a timeout. A test with several failing choices has to clear the earlier calls, or it would
  // keep reading the first one.
  std::string alert() {
    EXPECT_TRUE(fx.wait_until([&] { return !osascript.calls().empty(); }));
    return osascript.calls().empty() ? "" : osascript.calls().at(0).at(1);
  }

  TempDir tmp;
  ScopedEnv env;
  testing::AppFixture fx;
  testing::FakeProgram osascript{tmp.path(), "osascript"};
  const std::string exe = tmp / "My Apps/Quillmere.app/Contents/MacOS/quillmere";
};

TEST_F(AutostartLogin, OnWritesTheEntryTheSessionStartsAndOffRemovesIt) {
  // The program has to exist before the item is turned on, otherwise the choice ends in the "no
  // longer at" alert; as a recorder it can also show how it was started.
  write_recorder(exe, tmp / "record");
  // A umask other than the common 022 shows that the modes follow the user's setting: 0666 without
  // 027 is 0640 for the file, and 0777 without 027 is 0750 for the folder. It applies to the whole
  // process, so it is restored right after the choice.
  mode_t old = ::umask(027);
  choose(true, exe);
  ::umask(old);
  EXPECT_TRUE(mark());
  const std::string entry = tmp / ("config/autostart/" + app_identifier() + ".desktop");
  EXPECT_EQ(autostart_path(), entry);
  EXPECT_EQ(testing::read_text(entry), autostart_text(exe));
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((tmp / "config/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(std::filesystem::exists(launch_agent_path()));

  ASSERT_TRUE(gio_launch(entry));
  EXPECT_EQ(recorded(tmp / "record"), (Argv{exe, "--login"}));

  // Turned on again over an older entry: written in full.
  testing::write_text(entry, "[Desktop Entry]\nExec=/old\n");
  // The text must equal a freshly made entry, so nothing of the older file may remain, neither its
  // Exec line nor bytes past the new end.
  choose(true, exe);
  EXPECT_EQ(testing::read_text(entry), autostart_text(exe));

  choose(false, exe);
  EXPECT_FALSE(std::filesystem::exists(entry));
  choose(false, exe);  // no entry: nothing to report
  EXPECT_EQ(alerts_after_one_that_must_come(fx, osascript,
                                            [&] { choose(true, tmp / "build/quillmere"); }),
            Argv{kOutsideABundle});
}

TEST_F(AutostartLogin, FailuresPutTheMarkBackWithTheAlert) {
  struct Case {
    std::string name;
    // Runs after the config folder has been removed, so each case sets up its own obstacle from
    // nothing.
    std::function<void()> arrange;
    std::string exe;
    std::string message;
  };
  // One path serves two cases: as a plain file it stops the folder from being made, and as a real
  // folder it holds a directory where the entry file should go.
  const std::string blocked = tmp / "config/autostart";
  const std::vector<Case> cases = {
      {"outside a bundle", [] {}, tmp / "build/quillmere",
       "Start at login works once Quillmere is in Applications."},
      {"upper-case extension", [] {}, tmp / "Q.APP/Contents/MacOS/q",
       "Start at login works once Quillmere is in Applications."},
      {"folder in the way",
       [&] {
         std::filesystem::create_directories(tmp / "config");
         testing::write_text(blocked, "a file");
       },
       exe, "File exists (os error 17)"},
      {"entry in the way",
       [&] { std::filesystem::create_directories(blocked + "/" + app_identifier() + ".desktop"); },
       exe, "Is a directory (os error 21)"},
      {"path no entry can hold", [] {}, tmp / "bad\xff/Q.app/Contents/MacOS/q",
       "Invalid or incomplete multibyte or wide character (os error 84)"},
      {"program gone", [] {}, tmp / "Gone.app/Contents/MacOS/quillmere",
       "Quillmere is no longer at " + tmp / "Gone.app/Contents/MacOS/quillmere" +
           ". Start it again, then choose Start at login."},
  };
  // Just this program is created. The paths outside a bundle, with .APP or with a bad byte do not
  // exist either, yet each expects its own message, so those checks must come before the one for a
  // missing program.
  write_recorder(exe, tmp / "record");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp / "config");
    // Clears the calls of the case before, because alert() returns the first one it finds.
    std::filesystem::remove_all(tmp / "osascript.d");
    std::filesystem::create_directories(tmp / "osascript.d");
    c.arrange();
    choose(true, c.exe);
    EXPECT_FALSE(mark());
    EXPECT_EQ(alert(), alert_script("Couldn't change Start at login", c.message));
    // A failure in the autostart form must not fall back to writing a launch agent.
    EXPECT_FALSE(files::is_directory(tmp / "home/Library/LaunchAgents"));
  }
}

}  // namespace
}  // namespace quillmere
