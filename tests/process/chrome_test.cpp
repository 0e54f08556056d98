#include "main/chrome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/system_programs.h"
#include "support/fake_program.h"
#include "support/recorded_calls.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::Calls;
using testing::FakeProgram;
using testing::ScopedEnv;
using testing::TempDir;
using Args = std::vector<std::string>;

const std::string kBase = "http://localhost:50109";
// The search is given the base address but opens this page, the base with /demo added, unless a
// web app is found.
const std::string kPage = "http://localhost:50109/demo";

// A home and a system Applications folder of our own, a plutil stand-in that
// reads a bundle's Info.plist as the plain address (a missing file is a
// missing key), and a recording open.
class ChromeSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text(plutil_path,
                        "#!/bin/sh\n"
                        "[ \"$1|$2|$3|$4|$5|$#\" = '-extract|CrAppModeShortcutURL|raw|-o|-|6' ] "
                        "|| exit 2\n"
                        "echo \"$6\" >> '" +
                            plutil_log +
                            "'\n"
                            "[ -f \"$6\" ] || exit 1\n"
                            "[ \"$(cat \"$6\")\" = hang ] && exec sleep 600\n"
                            "cat \"$6\"\n");
    ::chmod(plutil_path.c_str(), 0755);
    // The three paths are osascript, open and plutil, in that order.
    platform::set_system_programs({"/nonexistent/osascript", open.path(), plutil_path});
    // Both folders start out empty: a test that adds no shortcut and no Chrome ends at the default
    // browser.
    fs::create_directories(home + "/Applications");
    fs::create_directories(system);
  }

  // A shortcut bundle; with an address, its Info.plist names it.
  std::string shortcut(const std::string& folder, const std::string& name,
                       const std::optional<std::string>& address) {
    std::string bundle = folder + "/" + name;
    fs::create_directories(bundle + "/Contents");
    if (address) testing::write_text(bundle + "/Contents/Info.plist", *address);
    return bundle;
  }

  // The plist paths plutil was asked for, in order.
  Args plutil_reads() const {
    Args reads;
    std::string log = testing::read_text(plutil_log);
    // Each logged path ends with a newline, so the text after the last newline is empty and is not
    // taken as a read.
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
      reads.push_back(log.substr(start, end - start));
    }
    return reads;
  }

  // The one open call the search ended with.
  Args single_open() {
    Calls calls = testing::settled_calls(open, 1);
    // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that
    // returns void. With no call at all, the empty list below makes the caller's comparison fail
    // instead of reading past the end.
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? Args{} : calls[0];
  }

  // The order of these members matters: the paths and the recorder below are built from tmp, and
  // places from home and system. Destruction runs the other way, so the folder goes last.
  TempDir tmp;
  std::string home = tmp / "home";
  std::string system = tmp / "Applications";
  ChromePlaces places = chrome_places(home, system);
  std::string plutil_path = tmp / "plutil";
  std::string plutil_log = tmp / "plutil.log";
  FakeProgram open{tmp.path(), "open"};
};

TEST_F(ChromeSearch, ShortcutForThePageIsOpenedInsteadOfChrome) {
  // Chrome is installed as well, so opening the bundle shows that a matching shortcut goes first.
  // The address ends in a newline, which must be trimmed before it is compared.
  fs::create_directories(system + "/Google Chrome.app");
  std::string bundle =
      shortcut(home + "/Applications/Chrome Apps.localized", "Quillmere.app", kPage + "\n");
  open_in_chrome(kBase, places);
  EXPECT_EQ(single_open(), Args{bundle});
  EXPECT_EQ(plutil_reads(), Args{bundle + "/Contents/Info.plist"});
}

TEST_F(ChromeSearch, WhichShortcutAddressesMatch) {
  const std::pair<std::string, bool> cases[] = {
      {kBase, true},
      {kBase + "/", true},
      {kBase + "?x=1", true},
      {" \t" + kBase + "/demo#/gallery\n", true},
      {"http://localhost:501090/demo", false},
      {"http://localhost:5010/demo", false},
      {"https://localhost:50109/", false},
  };
  for (const auto& [address, matches] : cases) {
    // A new folder and recorder for each case, so that neither a bundle nor a call from an earlier
    // case is seen here.
    TempDir dir;
    FakeProgram fake_open{dir.path(), "open"};
    platform::set_system_programs({"", fake_open.path(), plutil_path});
    std::string folder = dir / "Chrome Apps";
    std::string bundle = shortcut(folder, "Q.app", address);
    // The first list holds the folders to search for apps folders, the second the places where
    // Chrome may be. No Chrome is made there, so an address that does not match leads to the bare
    // page.
    open_in_chrome(kBase, {{dir.path()}, {dir / "Google Chrome.app"}});
    Calls calls = testing::wait_for_calls(fake_open, 1);
    ASSERT_EQ(calls.size(), 1u) << address;
    EXPECT_EQ(calls[0], matches ? Args{bundle} : Args{kPage}) << address;
  }
}

TEST_F(ChromeSearch, ChromeAppsFoldersComeFirstAndHomeBeforeSystem) {
  // All four addresses match, so the order of the search alone decides. H.app wins because a
  // Chrome Apps folder goes before Beta Apps and Other Apps, and the home's goes before the
  // system's, where S.app lies.
  shortcut(system + "/Other Apps", "A.app", kBase);
  shortcut(system + "/Beta Apps", "B.app", kBase);
  shortcut(system + "/Chrome Apps", "S.app", kBase);
  std::string home_bundle = shortcut(home + "/Applications/Chrome Apps", "H.app", kBase);
  open_in_chrome(kBase, places);
  EXPECT_EQ(single_open(), Args{home_bundle});
  // The first match ends the search.
  EXPECT_EQ(plutil_reads(), Args{home_bundle + "/Contents/Info.plist"});
}

TEST_F(ChromeSearch, OnlyBundlesInAppsFoldersAreCandidates) {
  // Each of these has a matching address but breaks one rule of naming: the folder needs a word
  // before " Apps", and the bundle needs a name before an ending that is exactly ".app" in lower
  // case.
  shortcut(system + "/Apps", "X.app", kBase);
  shortcut(system + "/My Apps", ".app", kBase);
  shortcut(system + "/My Apps", "Y.App", kBase);
  shortcut(system + "/My Apps", "Z.apps", kBase);
  // A plain file with a fitting name must be passed over without ending the search.
  testing::write_text(system + "/Loose Apps", "");
  shortcut(tmp / "elsewhere", "Q.app", kBase);
  // A link to a folder counts as an apps folder, and the bundle is opened by its path through the
  // link, not by the link's target.
  fs::create_directory_symlink(tmp / "elsewhere", system + "/Zed Apps");
  open_in_chrome(kBase, places);
  EXPECT_EQ(single_open(), Args{system + "/Zed Apps/Q.app"});
  // One read in all: the others were ruled out before plutil was run for them.
  EXPECT_EQ(plutil_reads(), Args{system + "/Zed Apps/Q.app/Contents/Info.plist"});
}

TEST_F(ChromeSearch, UnreadableAndEmptyShortcutsAreSkipped) {
  // NoKey.app makes plutil fail, while Blank.app gives an address that is empty once trimmed.
  // Neither may match or stop the search.
  std::string no_key = shortcut(system + "/Chrome Apps", "NoKey.app", std::nullopt);
  std::string blank = shortcut(system + "/Chrome Apps", "Blank.app", " \n");
  std::string good = shortcut(system + "/Other Apps", "Good.app", kPage);
  open_in_chrome(kBase, places);
  EXPECT_EQ(single_open(), Args{good});
  Args reads = plutil_reads();
  ASSERT_EQ(reads.size(), 3u);
  // The order of the two bundles within Chrome Apps is left open, so only those two are sorted.
  // That the good one is read last is still checked.
  std::sort(reads.begin(), reads.begin() + 2);
  EXPECT_EQ(reads, (Args{blank + "/Contents/Info.plist", no_key + "/Contents/Info.plist",
                         good + "/Contents/Info.plist"}));
}

// The search runs on the main thread: a plutil that never ends costs its
// time limit, counts as no match, and the search goes on.
TEST_F(ChromeSearch, HangingPlutilIsCutShort) {
  std::string hang = shortcut(system + "/Chrome Apps", "Hang.app", "hang");
  std::string good = shortcut(system + "/Other Apps", "Good.app", kPage);
  open_in_chrome(kBase, places);
  EXPECT_EQ(single_open(), Args{good});
  EXPECT_EQ(plutil_reads(), (Args{hang + "/Contents/Info.plist", good + "/Contents/Info.plist"}));
}

TEST_F(ChromeSearch, ChromeUnderHomeOpensThePage) {
  // A shortcut for another port is no match, so the search moves on to Chrome itself, which is
  // found under the home and started by name, not by path.
  shortcut(system + "/Chrome Apps", "Other.app", "http://localhost:4000/demo");
  fs::create_directories(home + "/Applications/Google Chrome.app");
  open_in_chrome(kBase, places);
  EXPECT_EQ(single_open(), (Args{"-a", "Google Chrome", kPage}));
}

// Chrome is there but open cannot start: the default browser is tried next,
// and each failed start is told.
TEST_F(ChromeSearch, AnOpenThatCannotStartMovesOnToTheNextWay) {
  fs::create_directories(system + "/Google Chrome.app");
  // Nothing is ever written at this path, so the start itself fails, unlike an open that runs and
  // ends with an error.
  platform::set_system_programs({"", tmp / "missing-open", plutil_path});
  ::testing::internal::CaptureStderr();
  open_in_chrome(kBase, places);
  std::string told = ::testing::internal::GetCapturedStderr();
  // One line for "-a Google Chrome", one for the default browser.
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = told.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(told.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 2u) << told;
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("Quillmere couldn't start open: "));
}

TEST_F(ChromeSearch, WithoutChromeTheDefaultBrowserOpensThePage) {
  open_in_chrome(kBase, places);
  EXPECT_EQ(single_open(), Args{kPage});
}

// The real places come from HOME; on this system there is no /Applications.
TEST_F(ChromeSearch, HomeDecidesWhereToLook) {
  // Real shortcuts or a real Chrome in that folder would change what is opened.
  if (fs::exists("/Applications")) GTEST_SKIP() << "this system has /Applications";
  platform::set_chrome_form(platform::ChromeForm::AppBundles);
  ScopedEnv env;
  fs::create_directories(home + "/Applications/Google Chrome.app");
  env.set("HOME", home);
  open_in_chrome("http://localhost:8000");
  // Without HOME there is no home folder to look in, so the Chrome made above is no longer found
  // and the bare page is opened.
  env.unset("HOME");
  open_in_chrome("http://localhost:8000");
  Calls calls = testing::settled_calls(open, 2);
  ASSERT_EQ(calls.size(), 2u);
  // The two opens may be recorded in either order. Sorting puts "-a" first, as a hyphen sorts
  // before the "h" of "http".
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{{"-a", "Google Chrome", "http://localhost:8000/demo"},
                          {"http://localhost:8000/demo"}}));
  // The form outlives the test, so it is set to desktop entries again for what runs after it.
  platform::set_chrome_form(platform::ChromeForm::DesktopEntries);
}

// Linux: web apps and browsers are desktop entries, here in a throw-away XDG
// data home and system data folder, with a PATH of our own that holds only
// the tools the recording open needs (this system may have Chromium).
class ChromeOnLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_chrome_form(platform::ChromeForm::DesktopEntries);
    env.set("HOME", tmp / "home");
    env.set("XDG_DATA_HOME", tmp / "share");
    env.set("XDG_DATA_DIRS", tmp / "system");
    fs::create_directories(bin);
    // PATH is about to shrink to this one folder, and the recording open is a script that finds
    // its tools there.
    for (const char* tool : {"cat", "flock", "mv"}) {
      fs::create_symlink(fs::path("/usr/bin") / tool, bin + "/" + tool);
    }
    env.set("PATH", bin);
    // Where Chrome's entries start it (a desktop passes by an entry whose
    // program is not there); not on PATH.
    testing::write_text(chrome, "#!/bin/sh\n");
    ::chmod(chrome.c_str(), 0755);
  }

  // The text of an entry that starts the given program, or the fixture's chrome file if none is
  // given. For example, "--app-id=aaa" gives an Exec line of that file's path,
  // "--profile-directory=Default" and "--app-id=aaa".
  std::string web_app(const std::string& name, const std::string& argument,
                      const std::string& program = "") const {
    return "[Desktop Entry]\nVersion=1.0\nTerminal=false\nType=Application\nName=" + name +
           "\nExec=" + (program.empty() ? chrome : program) + " --profile-directory=Default " +
           argument + "\nIcon=chrome-app-Default\n";
  }

  TempDir tmp;
  ScopedEnv env;
  std::string bin = tmp / "bin";
  std::string chrome = tmp / "google-chrome";
  // The folders of entries under XDG_DATA_HOME and XDG_DATA_DIRS as set above.
  std::string user = tmp / "share/applications";
  std::string system = tmp / "system/applications";
};

TEST_F(ChromeOnLinux, WebAppEntryThenChromeThenTheDefaultBrowser) {
  const Args web_app_at_user = {tmp / "share/applications/chrome-aaa-Default.desktop"};
  // The Chromium cases expect these words too. The name hides the fixture's chrome path within
  // this test, but web_app is a member and still uses the path.
  const Args chrome = {"-a", "Google Chrome", kPage};
  const Args browser = {kPage};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    std::vector<std::string> programs;                       // put on PATH
    Args opened;
  };
  // The cases follow the order of the ways: an address, then the product's name on an installed
  // web app, then a browser by entry or PATH, then the default. In "the address before the name"
  // the user's entry has the right name, yet the system's entry wins by its address, so addresses
  // are tried in all folders before names.
  const std::vector<Case> cases = {
      {"shortcut for the page",
       {{user + "/chrome-aaa-Default.desktop", web_app("Made here", "--app=" + kPage)}},
       {"google-chrome"},
       web_app_at_user},
      {"shortcut for the base address with a query",
       {{user + "/chrome-aaa-Default.desktop", web_app("Made here", "--app=" + kBase + "/?x=1")}},
       {},
       web_app_at_user},
      {"another server's shortcut",
       {{user + "/chrome-aaa-Default.desktop",
         web_app("Quillmere", "--app=http://localhost:5010/demo")}},
       {},
       browser},
      {"installed web app with the product's name",
       {{user + "/chrome-aaa-Default.desktop", web_app("Quillmere", "--app-id=aaa")}},
       {},
       web_app_at_user},
      {"the address before the name",
       {{user + "/chrome-aaa-Default.desktop", web_app("Quillmere", "--app-id=aaa")},
        {system + "/chromium-zzz-Default.desktop", web_app("Other", "--app=" + kPage)}},
       {},
       {system + "/chromium-zzz-Default.desktop"}},
      {"a web app of another name",
       {{user + "/chrome-aaa-Default.desktop", web_app("Other", "--app-id=aaa")}},
       {"google-chrome-stable"},
       chrome},
      {"our own menu entry is no web app",
       {{user + "/app.quillmere.desktop",
         "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=quillmere\n"},
        {user + "/chrome-aaa-Default.desktop", web_app("Quillmere", "--new-window")}},
       {},
       browser},
      {"a web app whose program is gone",
       {{user + "/chrome-aaa-Default.desktop",
         web_app("Quillmere", "--app=" + kPage, "/nonexistent/chrome")}},
       {},
       browser},
      {"the user's entry hides the system's of the same name",
       {{user + "/chrome-aaa-Default.desktop", web_app("Made here", "--app=http://h/")},
        {system + "/chrome-aaa-Default.desktop", web_app("Made here", "--app=" + kPage)}},
       {},
       browser},
      {"Chromium's entry", {{system + "/chromium.desktop", web_app("Chromium", "%U")}}, {}, chrome},
      {"Chromium on PATH", {}, {"chromium"}, chrome},
      {"nothing", {}, {}, browser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "share");
    fs::remove_all(tmp / "system");
    // These are the program names that the cases put on PATH. A new name used in a case must be
    // added here, or it stays installed for the cases after it.
    for (const char* p : {"google-chrome", "google-chrome-stable", "chromium"}) {
      fs::remove(bin + "/" + p);
    }
    for (const auto& [path, text] : c.files) {
      fs::create_directories(fs::path(path).parent_path());
      testing::write_text(path, text);
    }
    for (const auto& p : c.programs) {
      testing::write_text(bin + "/" + p, "#!/bin/sh\n");
      ::chmod((bin + "/" + p).c_str(), 0755);
    }
    TempDir dir;
    FakeProgram open{dir.path(), "open"};
    platform::set_system_programs({"", open.path(), ""});
    // Without places given, the search goes by the form and the environment from SetUp.
    open_in_chrome(kBase);
    Calls calls = testing::settled_calls(open, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.opened);
  }
}

}  // namespace
}  // namespace quillmere
