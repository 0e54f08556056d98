#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/chrome.h"
#include "platform/system_programs.h"
#include "support/test_env.h"
#include "tools/run_tool.h"

namespace quillmere {
namespace {

using testing::read_text;
using testing::run_tool;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

const std::string kOpen = QUILLMERE_TOOL_OPEN;

using Call = std::vector<std::string>;  // program name, then its arguments

// A folder of fake programs that PATH points at. Each fake appends its name
// and arguments to a record file. The stand-in does not wait for what it
// starts, but the fakes inherit its standard output, so by the time the test
// has read that to its end every fake has finished writing.
class FakePrograms {
 public:
  // Only the programs in `names` can be found, since PATH is replaced rather than extended;
  // leaving a name out is how a test says that it is not installed. The scripts therefore give
  // /bin/sh by its full path.
  explicit FakePrograms(const std::set<std::string>& names) {
    ::mkdir((dir_ / "bin").c_str(), 0755);
    for (const auto& name : names) {
      std::string path = dir_ / ("bin/" + name);
      // Each call is written as its strings, each ended by a NUL, and then a line feed. The shell
      // expansion cuts the folder off the script's path, leaving the bare program name.
      write_text(path,
                 "#!/bin/sh\n"
                 "printf '%s\\0' \"${0##*/}\" \"$@\" >>\"$QUILLMERE_FAKE_RECORD\"\n"
                 "printf '\\n' >>\"$QUILLMERE_FAKE_RECORD\"\n");
      ::chmod(path.c_str(), 0755);
    }
    env_.set("PATH", dir_ / "bin");
    env_.set("QUILLMERE_FAKE_RECORD", dir_ / "record");
    // Desktop entries only of the test's own: this system may have browsers.
    env_.set("XDG_DATA_HOME", dir_ / "share");
    env_.set("XDG_DATA_DIRS", dir_ / "system");
  }

  std::string path(const std::string& name) const { return dir_ / name; }

  std::vector<Call> calls() const {
    std::vector<Call> calls;
    // Before the first call there is no record file, which reads as empty text and gives an empty
    // list.
    std::string text = read_text(dir_ / "record");
    std::size_t start = 0;
    // Only lines closed by a line feed count, so a call still being written is not reported half
    // done. It also means that arguments passed to the fakes must not contain line feeds.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      Call call;
      std::string line = text.substr(start, end - start);
      // The NUL ends a string rather than separating two, so empty arguments are kept and no extra
      // one appears at the end of the line.
      for (std::size_t a = 0, z; (z = line.find('\0', a)) != std::string::npos; a = z + 1) {
        call.push_back(line.substr(a, z - a));
      }
      calls.push_back(call);
    }
    return calls;
  }

 private:
  // Declared before env_ and so destroyed after it: PATH is restored before the folder it points
  // into is removed.
  TempDir dir_;
  ScopedEnv env_;
};

// One command line: the programs that are installed, the arguments given to the tool, its exit
// status and what the fakes must have recorded. An empty `calls` means that nothing may be
// started.
struct OpenCase {
  const char* name;
  std::set<std::string> fakes;
  std::vector<std::string> args;
  int status;
  std::vector<Call> calls;
};

TEST(OpenStandIn, HandsAddressesAndFilesToTheRightProgram) {
  TempDir files;
  const std::string log = files / "server.log";
  write_text(log, "x\n");
  const std::string page = "http://localhost:50109/demo";
  const std::set<std::string> all_browsers = {"xdg-open", "google-chrome", "chromium",
                                              "chromium-browser"};

  // The browser cases remove one candidate at a time to pin down the order: google-chrome,
  // chromium, chromium-browser, then xdg-open. The browsers get --new-window, while xdg-open gets
  // the address alone.
  const std::vector<OpenCase> cases = {
      {"address", {"xdg-open"}, {page}, 0, {{"xdg-open", page}}},
      {"mail address",
       {"xdg-open"},
       {"mailto:a@example.org"},
       0,
       {{"xdg-open", "mailto:a@example.org"}}},
      {"file", {"xdg-open"}, {log}, 0, {{"xdg-open", log}}},
      {"missing file", {"xdg-open"}, {files / "nope"}, 1, {}},
      {"no xdg-open", {}, {page}, 1, {}},
      {"Console", {"xdg-open"}, {"-a", "Console", log}, 0, {{"xdg-open", log}}},
      {"Console, missing file", {"xdg-open"}, {"-a", "Console", files / "nope"}, 1, {}},
      {"Chrome first",
       all_browsers,
       {"-a", "Google Chrome", page},
       0,
       {{"google-chrome", "--new-window", page}}},
      {"then Chromium",
       {"xdg-open", "chromium", "chromium-browser"},
       {"-a", "Google Chrome", page},
       0,
       {{"chromium", "--new-window", page}}},
      {"then chromium-browser",
       {"xdg-open", "chromium-browser"},
       {"-a", "Google Chrome", page},
       0,
       {{"chromium-browser", "--new-window", page}}},
      {"no Chrome: default browser",
       {"xdg-open"},
       {"-a", "Google Chrome", page},
       0,
       {{"xdg-open", page}}},
      {"unknown application", all_browsers, {"-a", "Safari", page}, 1, {}},
      {"no arguments", all_browsers, {}, 1, {}},
      {"unknown option", all_browsers, {"-x", page}, 1, {}},
      {"-R without file", all_browsers, {"-R"}, 1, {}},
      {"-a without file", all_browsers, {"-a", "Console"}, 1, {}},
      {"two items", all_browsers, {page, log}, 1, {}},
      {"-R with two files", all_browsers, {"-R", log, log}, 1, {}},
      {"-R, missing file", all_browsers, {"-R", files / "nope"}, 1, {}},
  };
  for (const auto& c : cases) {
    // A new set for each case starts with no record, and its end restores PATH before the next one
    // is built.
    FakePrograms fakes(c.fakes);
    auto r = run_tool(kOpen, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(fakes.calls(), c.calls) << c.name;
    // A refusal must also say something on standard error.
    if (c.status != 0) {
      EXPECT_NE(r.err, "") << c.name;
    }
  }
}

// The program's "Open in Chrome" through this stand-in, on Linux: the web
// app Chrome installed for the server (a desktop entry in the XDG data
// home), else Chrome or Chromium by their entry or on PATH, else the default
// browser; stand-in browsers record how they were started.
TEST(OpenStandIn, OpensChromeWebAppsAndChromeForTheProgram) {
  const std::string page = "http://localhost:50109/demo";
  struct Case {
    const char* name;
    std::set<std::string> fakes;
    std::vector<std::pair<std::string, std::string>> entries;  // under share/, text
    Call started;
  };
  // Stands for the folder of fakes, whose path is known only once a case is running.
  const std::string bin = "@bin@/";
  // The installed web app is started with just its own arguments, without the page. Chromium's
  // entry receives the page in place of %U, and --new-window is expected only when the browser is
  // found on PATH.
  const std::vector<Case> cases = {
      {"installed web app",
       {"google-chrome", "chromium", "xdg-open"},
       {{"applications/chrome-aaa-Default.desktop",
         "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=" + bin +
             "google-chrome --profile-directory=Default --app-id=aaa\n"}},
       {"google-chrome", "--profile-directory=Default", "--app-id=aaa"}},
      {"Chromium's entry",
       {"xdg-open", "chromium"},
       {{"applications/chromium.desktop",
         "[Desktop Entry]\nType=Application\nName=Chromium\nExec=" + bin + "chromium %U\n"}},
       {"chromium", page}},
      {"Chromium on PATH", {"xdg-open", "chromium"}, {}, {"chromium", "--new-window", page}},
      {"no Chrome", {"xdg-open"}, {}, {"xdg-open", page}},
  };
  platform::set_chrome_form(platform::ChromeForm::DesktopEntries);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fakes(c.fakes);
    // Taken by value because the text is edited, while the cases are const.
    for (auto [file, text] : c.entries) {
      // Replaces the five characters of the first marker. Each entry must contain it, as replace
      // throws when given the "not found" position.
      text.replace(text.find("@bin@"), 5, fakes.path("bin"));
      std::filesystem::create_directories(
          std::filesystem::path(fakes.path("share/" + file)).parent_path());
      write_text(fakes.path("share/" + file), text);
    }
    platform::set_system_programs({"", kOpen, ""});
    // The server's address goes in without a path; the expected calls show that /demo is added on
    // the way.
    open_in_chrome("http://localhost:50109");
    // There is no tool output to wait for here, so the record is polled for up to 200 × 50 ms, 10
    // seconds, until a complete call is in it.
    for (int i = 0; i < 200 && fakes.calls().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(fakes.calls(), std::vector<Call>{c.started});
  }
}

// A file manager on a private session bus that records ShowItems calls.
struct FileManager {
  struct Shown {
    std::vector<std::string> uris;
    std::string startup_id;
  };
  // Filled on the service thread and read by the test only after that thread is joined, so it
  // needs no lock.
  std::vector<Shown> shown;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self) {
    if (g_strcmp0(method, "ShowItems") == 0) {
      const gchar** uris = nullptr;
      const gchar* startup_id = nullptr;
      // The format allocates the array but borrows the strings from `params`. They are copied into
      // `s` first, and then only the array is freed.
      g_variant_get(params, "(^a&s&s)", &uris, &startup_id);
      Shown s;
      for (const gchar** u = uris; *u != nullptr; ++u) s.uris.push_back(*u);
      s.startup_id = startup_id;
      g_free(uris);
      static_cast<FileManager*>(self)->shown.push_back(s);
    }
    // Every call is answered, with an empty reply, so that the caller does not wait for its
    // timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
    "</method></interface></node>";

TEST(OpenStandIn, RevealAsksTheFileManagerElseOpensTheFolder) {
  ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");  // set by the private bus below; restored after
  env.unset("DISPLAY");
  GTestDBus* test_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  // Started before FakePrograms takes over PATH, because dbus-daemon is looked up there.
  g_test_dbus_up(test_bus);

  GError* error = nullptr;
  // A connection of the test's own. The message bus flag makes it introduce itself to the bus,
  // which is required before it can make calls or own a name.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(test_bus),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;

  TempDir files;
  // The space and the accented letter are there to show how the path is escaped in the URI.
  const std::string file = files / "a b\u00e9.txt";
  write_text(file, "x");
  FakePrograms fakes({"xdg-open"});

  // No file manager on the bus: the folder is opened instead.
  auto r = run_tool(kOpen, {"-R", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fakes.calls(), (std::vector<Call>{{"xdg-open", files.path()}}));

  FileManager manager;
  GMainContext* context = g_main_context_new();
  // An object's calls are delivered in the context that is the thread's default at registration,
  // so this one is pushed around it and later run by the service thread.
  g_main_context_push_thread_default(context);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
  GDBusInterfaceVTable vtable = {&FileManager::on_call, nullptr, nullptr, {}};
  guint object =
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                        &vtable, &manager, nullptr, &error);
  g_main_context_pop_thread_default(context);
  ASSERT_NE(object, 0u) << error->message;
  // The name is requested after the object is registered, so whoever finds the name also finds
  // something that answers.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(owned, nullptr) << error->message;
  g_variant_unref(owned);

  GMainLoop* loop = g_main_loop_new(context, FALSE);
  // run_tool keeps this thread busy until the tool ends, so the file manager has to answer from
  // another one.
  std::thread service([&] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  r = run_tool(kOpen, {"-R", file});
  // Quit from inside the loop, in case it has not started running yet.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(quit, context);
  // The context keeps its own reference to the attached source.
  g_source_unref(quit);
  service.join();

  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(manager.shown.size(), 1u);
  // The space becomes %20 and the accented letter its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(manager.shown[0].uris,
            std::vector<std::string>{"file://" + files.path() + "/a%20b%C3%A9.txt"});
  EXPECT_EQ(manager.shown[0].startup_id, "");
  // The one call is left from the first run, before the file manager existed.
  EXPECT_EQ(fakes.calls().size(), 1u) << "the folder was opened again";

  // The object and the connection go before the bus they depend on is shut down.
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(info);
  g_main_loop_unref(loop);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_main_context_unref(context);
  g_test_dbus_down(test_bus);
  g_object_unref(test_bus);
}

}  // namespace
}  // namespace quillmere
