// The GTK shell's loop, tasks, lifecycle, menus and status-bar icon, run for
// real under a virtual display and a private session bus.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "gtk/fake_tray.h"
#include "gtk/gtk_test_support.h"
#include "platform/linux/linux_shell.h"
#include "support/session_bus.h"
#include "support/test_env.h"

namespace quillmere::platform {
namespace {

using gtktest::describe;
using gtktest::FakeTray;
using gtktest::wait_until;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Setup runs on the thread that called run() and starts a worker, which asks for exit twice. The
// receiver prevents the first request and lets the second proceed, queuing work behind it. The
// checks come after both threads are joined.
TEST(LinuxShellTasks, ThreadContractsAndTheEndOfTheLoop) {
  LinuxShellOptions options;
  options.application_id = "app.quillmere.test.tasks";
  LinuxShell shell(options);
  const auto main_id = std::this_thread::get_id();
  Strings events;
  bool inline_ran = false, posted_ran = false, posted_ran_inline = false;
  bool worker_call_ok = false;
  std::thread::id worker_task_thread;
  // Tells whether a queued task was destroyed without having been run: it expires when the last
  // copy of the token goes.
  std::weak_ptr<int> never_run_token;
  bool never_run_ran = false;
  std::optional<bool> late_result;
  bool late_task_ran = false;
  std::thread worker, late;
  std::optional<ActivationPolicy> policy_before;

  auto result = shell.run(
      [&](Shell& s) -> Status {
        // Read before the policy is set, so that the unset state is seen too.
        policy_before = shell.activation_policy();
        (void)s.set_activation_policy(ActivationPolicy::Accessory);
        s.run_on_main([&] { inline_ran = true; });
        s.post([&] { posted_ran = true; });
        // Copied right after post() returns: still false if the task was queued, true if post()
        // had run it on the spot.
        posted_ran_inline = posted_ran;
        worker = std::thread([&] {
          // The worker's call returns true once the task has run, so the thread id is recorded
          // before either exit request is made.
          worker_call_ok = s.run_on_main([&] { worker_task_thread = std::this_thread::get_id(); });
          // Code 3 is prevented and code 5 proceeds, so run() must return 5, and both requests
          // must reach the receiver in this order.
          s.request_exit(3);
          s.request_exit(5);
        });
        return {};
      },
      [&](const RunEvent& event) {
        events.push_back(describe(event));
        // Null for other events, such as the final exit, which are recorded but need no answer.
        auto* request = std::get_if<ExitRequestedEvent>(&event);
        if (request == nullptr) return;
        if (request->code == 3) {
          *request->prevent = true;
          return;
        }
        // This request proceeds: what is queued from now on never runs, is
        // freed, and a worker waiting for the main thread is let go.
        auto token = std::make_shared<int>(0);
        // The local token dies when this receiver returns, which leaves the queued closure as the
        // only owner. The weak pointer therefore expires only if that closure is freed.
        never_run_token = token;
        shell.post([token, &never_run_ran] { never_run_ran = true; });
        // This call must return false instead of waiting forever for a loop that is ending.
        late = std::thread([&] { late_result = shell.run_on_main([&] { late_task_ran = true; }); });
        // Time for the worker to queue behind the exit; it is released either way.
        std::this_thread::sleep_for(100ms);
      });
  // The flags are plain variables written by the threads, so they are read only after the joins.
  worker.join();
  late.join();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, 5);
  EXPECT_EQ(events, (Strings{"exit-requested 3", "exit-requested 5", "exit"}));
  // No Dock on Linux: the policy is only recorded.
  EXPECT_EQ(policy_before, std::nullopt);
  EXPECT_EQ(shell.activation_policy(), ActivationPolicy::Accessory);
  EXPECT_TRUE(inline_ran);
  EXPECT_FALSE(posted_ran_inline);
  EXPECT_TRUE(posted_ran);
  EXPECT_TRUE(worker_call_ok);
  EXPECT_EQ(worker_task_thread, main_id);
  EXPECT_TRUE(never_run_token.expired());
  EXPECT_FALSE(never_run_ran);
  EXPECT_EQ(late_result, false);
  EXPECT_FALSE(late_task_ran);
  // Once run() has returned, both calls refuse new work with false, even from the thread that ran
  // the loop.
  EXPECT_FALSE(shell.post([] {}));
  EXPECT_FALSE(shell.run_on_main([] {}));
}

// Each case must make run() return its error without delivering an event or running a posted task.
// Setup returns an error in each case too, so the first two messages show that the options were
// refused before setup's own error could be returned.
TEST(LinuxShellLifecycle, BuildFailuresAreReturnedAndFreeTheName) {
  const std::string id = "app.quillmere.test.build";
  struct Case {
    const char* name;
    LinuxShellOptions options;
    std::string error;
  };
  LinuxShellOptions bad_id;
  bad_id.application_id = "not an identifier";
  LinuxShellOptions bad_icon;
  bad_icon.application_id = id;
  // A 2 × 2 RGBA image needs 2 * 2 * 4 = 16 bytes; 15 is one short.
  bad_icon.window_icon = RgbaImage{2, 2, std::vector<uint8_t>(15, 0)};
  LinuxShellOptions good;
  // Shares its identifier with the bad icon case and with the last start below, so a name left
  // held by a failed start would show.
  good.application_id = id;
  const std::vector<Case> cases = {
      {"invalid identifier", bad_id, "\"not an identifier\" is not a valid application identifier"},
      {"window icon of the wrong size", bad_icon, "the window icon is not a valid image"},
      {"setup error", good, "the menu-bar icon could not be created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxShell shell(c.options);
    bool event_seen = false, posted_ran = false;
    auto result = shell.run(
        [&](Shell& s) -> Status {
          // Queued before setup fails; the task must be dropped, not run on the way out.
          s.post([&] { posted_ran = true; });
          return "the menu-bar icon could not be created";
        },
        [&](const RunEvent&) { event_seen = true; });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(event_seen);
    EXPECT_FALSE(posted_ran);
  }

  // The failed start released the bus name: the next start is a primary one.
  LinuxShell again(good);
  bool setup_ran = false;
  auto result = again.run(
      [&](Shell& s) -> Status {
        setup_ran = true;
        // An exit asked for during setup, before the loop has started turning, still ends run()
        // with its code.
        s.request_exit(0);
        return {};
      },
      [](const RunEvent&) {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, 0);
  EXPECT_TRUE(setup_ran);
}

// 4 × 3 pixels, black, each with its own opacity, so a wrong row stride or
// channel order shows.
RgbaImage test_icon() {
  RgbaImage image{4, 3, {}};
  // Opacities run 0, 20, 40 up to 11 * 20 = 220, so they fit a byte and no two pixels are alike.
  // The second row starts with pixel 4, at 80.
  for (int i = 0; i < 12; ++i) {
    image.pixels.insert(image.pixels.end(), {0, 0, 0, static_cast<uint8_t>(i * 20)});
  }
  return image;
}

// What the worker saw while the loop ran, checked by the test after the join. An empty optional
// means that the answer never came, which is different from an answer of false.
struct MenuScenario {
  std::optional<std::vector<gtktest::DbusItem>> rows;
  std::optional<std::vector<gtktest::DbusItem>> rows_after;
  std::map<std::string, std::string> tray_properties;
  std::optional<bool> mark_after_set;
  std::optional<bool> locked_mark;
  size_t events_after_set = 0;
  Status text_status;
  bool status_click_sent = false;
};

// The worker plays the panel: it reads the menu and clicks rows over D-Bus while the main thread
// runs the loop. It also changes items through the shell, as a program's own worker would.
TEST(LinuxShellMenu, ExportedToPanelsClickedAndChangedFromAWorker) {
  const std::string bus_name = "app.quillmere.test.menu";
  const std::string indicator = "quillmeretest";
  LinuxShellOptions options;
  options.application_id = bus_name;
  LinuxShell shell(options);
  // Setup assigns these handles before it starts the worker, so the worker can read them without a
  // lock.
  MenuItem status, login, locked;
  Strings menu_events;
  std::vector<bool> mark_at_event;
  MenuScenario seen;
  std::thread worker;

  // Gives the row's D-Bus id, which a click needs, not its position in the list. Returns -1 when
  // no row has the label.
  auto find_row = [](const std::vector<gtktest::DbusItem>& rows, const std::string& label) {
    for (const auto& r : rows) {
      if (r.label == label) return r.id;
    }
    return -1;
  };

  // A failed ASSERT returns from this lambda only, so the worker still goes on to request the exit
  // and the loop does not hang.
  auto scenario = [&] {
    seen.rows = gtktest::read_menu(bus_name, indicator);
    ASSERT_TRUE(seen.rows.has_value());
    auto props = gtktest::gdbus_call(
        {"--dest", bus_name, "--object-path", "/org/ayatana/NotificationItem/" + indicator,
         "--method", "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
    ASSERT_TRUE(props.has_value());
    GVariant* all =
        g_variant_parse(G_VARIANT_TYPE("(a{sv})"), props->c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(all, nullptr);
    GVariant* dict = g_variant_get_child_value(all, 0);
    for (const char* key : {"Id", "Title", "Status", "IconName"}) {
      // "&s" borrows the string from the dictionary; the map takes a copy before the dictionary is
      // released below.
      const char* value = nullptr;
      if (g_variant_lookup(dict, key, "&s", &value)) seen.tray_properties[key] = value;
    }
    g_variant_unref(dict);
    g_variant_unref(all);

    // A panel clicks "Start at login", then the disabled status line, then "Open".
    ASSERT_TRUE(gtktest::click_menu(bus_name, indicator, find_row(*seen.rows, "Start at login")));
    // True only if both clicks were delivered. Without this, a click that never arrived would look
    // the same as one that was ignored.
    seen.status_click_sent =
        gtktest::click_menu(bus_name, indicator, find_row(*seen.rows, "Starting…")) &&
        gtktest::click_menu(bus_name, indicator, find_row(*seen.rows, "Locked"));
    ASSERT_TRUE(gtktest::click_menu(bus_name, indicator, find_row(*seen.rows, "Open Quillmere")));
    // Two events are due, for "Start at login" and "Open". The clicks on disabled rows were sent
    // between these, so an event from them would show in the list.
    ASSERT_TRUE(wait_until(shell, [&] { return menu_events.size() >= 2; }));

    // Setting the mark is not a choice; the text changes in place.
    ASSERT_TRUE(shell.set_item_checked(login, false).ok());
    auto mark = shell.item_checked(login);
    if (mark.ok()) seen.mark_after_set = *mark;
    auto locked_mark = shell.item_checked(locked);
    if (locked_mark.ok()) seen.locked_mark = *locked_mark;
    // The count is taken by a task on the main thread, after the mark was set. It stays 2 if only
    // the clicks were reported.
    shell.run_on_main([&] { seen.events_after_set = menu_events.size(); });
    seen.text_status = shell.set_item_text(status, "Running · images in ~/Pictures/made_here");
    // The exported menu may follow the change late, so it is read again until the old label is
    // gone, with pauses of up to 500 * 20 ms = 10 seconds in all.
    for (int i = 0; i < 500; ++i) {
      seen.rows_after = gtktest::read_menu(bus_name, indicator);
      if (seen.rows_after && find_row(*seen.rows_after, "Starting…") < 0) break;
      std::this_thread::sleep_for(20ms);
    }
  };

  auto result = shell.run(
      [&](Shell& s) -> Status {
        auto item = [&](MenuItemSpec spec) { return *s.create_item(spec); };
        // After the text come whether the item is enabled, its accelerator, and whether it is
        // checked. The order of creation does not matter; create_menu() below sets the order of
        // the rows.
        status = item({MenuItemKind::Text, "status", "Starting…", false, "", false});
        MenuItem sep = item({MenuItemKind::Separator, "", "", true, "", false});
        MenuItem open_item =
            item({MenuItemKind::Text, "open", "Open Quillmere", true, "CmdOrCtrl+O", false});
        login = item({MenuItemKind::Check, "login", "Start at login", true, "", false});
        MenuItem quit =
            item({MenuItemKind::Text, "quit", "Quit Quillmere", true, "CmdOrCtrl+Q", false});
        // Disabled but checked, so that a click wrongly acted on would be seen as a lost mark.
        locked = item({MenuItemKind::Check, "locked", "Locked", false, "", true});
        auto menu = s.create_menu({status, sep, open_item, login, quit, locked});
        if (!menu.ok()) return menu.error();
        TrayIconSpec tray;
        tray.id = indicator;
        tray.image = test_icon();
        tray.template_image = true;
        tray.tooltip = "Quillmere";
        tray.menu = *menu;
        tray.on_menu_event = [&](const std::string& id) {
          menu_events.push_back(id);
          // Reads the mark from inside the receiver. The login click has already turned it from
          // false to true, and "open" leaves it alone, which gives true twice.
          mark_at_event.push_back(s.item_checked(login).value());
        };
        if (Status st = s.create_tray_icon(std::move(tray)); !st.ok()) return st;
        // Started last, when the menu and the icon exist. The thread outlives setup, so it uses
        // only variables of the test body.
        worker = std::thread([&] {
          scenario();
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, 0);

  ASSERT_TRUE(seen.rows.has_value());
  const auto& rows = *seen.rows;
  // The separator counts as a row, so the indexes below follow the list given to create_menu().
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].label, "Starting…");
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_EQ(rows[1].type, "separator");
  EXPECT_EQ(rows[2].label, "Open Quillmere");
  // A panel's menu does not act on keys, so it shows none; the window takes them.
  EXPECT_EQ(rows[2].shortcut, "");
  EXPECT_EQ(rows[3].label, "Start at login");
  EXPECT_EQ(rows[3].toggle_type, "checkmark");
  // These rows were read before the first click, so the login mark is still off.
  EXPECT_EQ(rows[3].toggle_state, 0);
  EXPECT_EQ(rows[3].shortcut, "");
  EXPECT_EQ(rows[4].label, "Quit Quillmere");
  EXPECT_EQ(rows[4].shortcut, "");
  EXPECT_FALSE(rows[5].enabled);
  EXPECT_EQ(rows[5].toggle_state, 1);
  for (const auto& r : rows) EXPECT_TRUE(r.visible) << r.label;

  EXPECT_EQ(seen.tray_properties["Id"], indicator);
  EXPECT_EQ(seen.tray_properties["Title"], "Quillmere");
  EXPECT_EQ(seen.tray_properties["Status"], "Active");
  const std::string icon_path = seen.tray_properties["IconName"];
  EXPECT_FALSE(std::filesystem::exists(icon_path)) << "the runtime folder outlived the loop";

  // Disabled items never produced an event, nor changed; the check mark
  // was already reversed when the receiver ran.
  EXPECT_TRUE(seen.status_click_sent);
  EXPECT_EQ(seen.locked_mark, true);
  EXPECT_EQ(menu_events, (Strings{"login", "open"}));
  EXPECT_EQ(mark_at_event, (std::vector<bool>{true, true}));
  EXPECT_EQ(seen.mark_after_set, false);
  EXPECT_EQ(seen.events_after_set, 2u);
  EXPECT_TRUE(seen.text_status.ok()) << seen.text_status.error();
  ASSERT_TRUE(seen.rows_after.has_value());
  // Plain text: a panel reads a single underscore as an access key's mark.
  EXPECT_EQ((*seen.rows_after)[0].label, "Running · images in ~/Pictures/made__here");
  // Row 3 is the login item; the panel must see the mark that the program took off, not only the
  // one a click set.
  EXPECT_EQ((*seen.rows_after)[3].toggle_state, 0);
}

// Filled in by the worker and read after the join. Each registration is a pair: the sender's bus
// name, then the object path of the item.
struct TraySeen {
  bool told_no_tray = false;
  bool told_gone = false;
  std::vector<std::pair<std::string, std::string>> first, again;
  std::string sender;
  std::map<std::string, std::string> strings;
  std::optional<bool> item_is_menu;
  std::string menu_path;
  std::string tooltip_title;
  int pixmaps = 0, pixmap_width = 0, pixmap_height = 0;
  std::vector<uint8_t> pixmap_bytes;
};

// The tray is found when it comes, and found again when it comes back (a
// panel restarted); a session without one, or whose tray ends, hears of it
// once, on standard error.
TEST(LinuxShellTray, RegistersWithEachTrayThatComesAndSaysWhenThereIsNone) {
  const std::string bus_name = "app.quillmere.test.tray";
  const std::string id = "quillmeretray";
  const std::string path = "/org/ayatana/NotificationItem/" + id;
  testing::TempDir tmp;
  const std::string err_path = tmp / "stderr.txt";
  LinuxShellOptions options;
  options.application_id = bus_name;
  LinuxShell shell(options);
  FakeTray tray;
  TraySeen seen;
  std::thread worker;
  // Looks for the text in the captured standard error for up to 500 * 10 ms = 5 seconds, since the
  // message comes at a moment the test does not control.
  auto told = [&](const char* line) {
    for (int i = 0; i < 500; ++i) {
      if (testing::read_text(err_path).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Waits up to 5 seconds for n registrations and then returns what there is, which may be fewer;
  // the checks after the loop count them.
  auto registrations = [&](size_t n) {
    for (int i = 0; i < 500 && tray.registered().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return tray.registered();
  };

  // Text already buffered goes to the real standard error before the descriptor is switched.
  std::fflush(stderr);
  // Descriptor 2 belongs to the whole process, so the switch catches the messages of all threads.
  // This copy is what restores it after run().
  const int saved_err = ::dup(2);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  ::dup2(err, 2);
  ::close(err);
  auto result = shell.run(
      [&](Shell& s) -> Status {
        MenuItem quit = *s.create_item({MenuItemKind::Text, "quit", "Quit", true, "", false});
        TrayIconSpec spec;
        spec.id = id;
        spec.image = test_icon();
        spec.tooltip = "Quillmere";
        spec.menu = *s.create_menu({quit});
        if (Status st = s.create_tray_icon(spec); !st.ok()) return st;
        worker = std::thread([&] {
          // Must be heard before the fake tray takes its name below, as the message is about a
          // session that has no tray.
          seen.told_no_tray = told("no status tray is running");
          if (tray.own(true)) seen.first = registrations(1);
          if (!seen.first.empty()) {
            seen.sender = seen.first[0].first;
            // The returned variant is owned here and released at the end of the block; strings
            // read with "&s" or "&o" point into it and are copied first.
            if (GVariant* all = tray.item_properties(seen.sender, path)) {
              for (const char* key : {"Id", "Category", "Status", "Title", "IconName"}) {
                const char* value = nullptr;
                if (g_variant_lookup(all, key, "&s", &value)) seen.strings[key] = value;
              }
              // The "b" format writes a gboolean, which is as wide as an int; a C++ bool would be
              // too small for it.
              gboolean is_menu = FALSE;
              if (g_variant_lookup(all, "ItemIsMenu", "b", &is_menu)) seen.item_is_menu = is_menu;
              const char* menu = nullptr;
              if (g_variant_lookup(all, "Menu", "&o", &menu)) seen.menu_path = menu;
              const char* title = nullptr;
              if (GVariant* tip = g_variant_lookup_value(all, "ToolTip", nullptr)) {
                // The tooltip is a tuple of icon name, pixmaps, title and text, so index 2 is the
                // title.
                g_variant_get_child(tip, 2, "&s", &title);
                seen.tooltip_title = title != nullptr ? title : "";
                g_variant_unref(tip);
              }
              if (GVariant* pix = g_variant_lookup_value(all, "IconPixmap", nullptr)) {
                seen.pixmaps = static_cast<int>(g_variant_n_children(pix));
                if (seen.pixmaps > 0) {
                  GVariant* bytes = nullptr;
                  // "@ay" hands over the byte array as a variant of its own, which has to be
                  // released separately.
                  g_variant_get_child(pix, 0, "(ii@ay)", &seen.pixmap_width, &seen.pixmap_height,
                                      &bytes);
                  gsize n = 0;
                  // This points into the array's own memory, so the bytes are copied before the
                  // array is released.
                  const auto* data =
                      static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
                  seen.pixmap_bytes.assign(data, data + n);
                  g_variant_unref(bytes);
                }
                g_variant_unref(pix);
              }
              g_variant_unref(all);
            }
          }
          // The panel restarts.
          if (tray.own(false)) {
            // The loss has to be noticed before the tray comes back, or there would be no gap to
            // report.
            seen.told_gone = told("the status tray went away");
            // The fake tray's list keeps the first registration, so waiting for two means waiting
            // for one new one.
            if (tray.own(true)) seen.again = registrations(2);
          }
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
  // Flushed while descriptor 2 is still the file, so that nothing meant for it lands on the real
  // standard error.
  std::fflush(stderr);
  ::dup2(saved_err, 2);
  ::close(saved_err);
  ASSERT_TRUE(result.ok()) << result.error();

  const std::string said = testing::read_text(err_path);
  EXPECT_TRUE(seen.told_no_tray) << said;
  // The first and the last place of the text are the same only if it occurs once.
  EXPECT_EQ(said.find("no status tray"), said.rfind("no status tray")) << said;
  EXPECT_TRUE(seen.told_gone) << said;
  EXPECT_EQ(said.find("went away"), said.rfind("went away")) << said;
  ASSERT_EQ(seen.first.size(), 1u);
  EXPECT_EQ(seen.first[0].second, path);
  EXPECT_EQ(seen.strings["Id"], id);
  EXPECT_EQ(seen.strings["Category"], "ApplicationStatus");
  EXPECT_EQ(seen.strings["Status"], "Active");
  EXPECT_EQ(seen.strings["Title"], "Quillmere");
  EXPECT_EQ(seen.tooltip_title, "Quillmere");
  EXPECT_EQ(seen.item_is_menu, true);
  EXPECT_EQ(seen.menu_path, path + "/Menu");
  // The pixels as ARGB in network order: black, with the opacity first.
  ASSERT_EQ(seen.pixmaps, 1);
  EXPECT_EQ(seen.pixmap_width, 4);
  EXPECT_EQ(seen.pixmap_height, 3);
  // 4 * 3 pixels of 4 bytes each.
  ASSERT_EQ(seen.pixmap_bytes.size(), 48u);
  const RgbaImage icon = test_icon();
  for (size_t i = 0; i < 12; ++i) {
    // The opacity moves from byte 3 of a pixel to byte 0. For pixel 5, byte 23 of the source and
    // byte 20 of the pixmap are both 100.
    EXPECT_EQ(seen.pixmap_bytes[i * 4], icon.pixels[i * 4 + 3]) << i;
    EXPECT_EQ(seen.pixmap_bytes[i * 4 + 1], 0) << i;
  }
  ASSERT_EQ(seen.again.size(), 2u);
  // The same connection and path as before: the item registers again and is not built anew.
  EXPECT_EQ(seen.again[1], seen.first[0]);
}

// Trays that call the item's methods: a left click (Activate) and a context
// menu the tray cannot draw (ContextMenu) bring the window as a second start
// does; a middle click and a scroll do nothing.
TEST(LinuxShellTray, ActivateAndContextMenuAreAReopenOtherCallsNothing) {
  LinuxShellOptions options;
  options.application_id = "app.quillmere.test.activate";
  LinuxShell shell(options);
  const std::string id = "quillmereactivate";
  struct Case {
    // The method's name first, then its arguments as text.
    Strings call;
    Strings events;
  };
  // The calls that should do nothing come first.
  const std::vector<Case> cases = {
      {{"SecondaryActivate", "5", "6"}, {}},
      {{"Scroll", "120", "vertical"}, {}},
      {{"Activate", "10", "20"}, {"reopen"}},
      {{"ContextMenu", "10", "20"}, {"reopen"}},
  };
  // Sized up front, so each task on the main thread fills its own slot and the vector never grows
  // while two threads use it.
  std::vector<Strings> seen(cases.size());
  Strings events;  // main thread
  std::vector<bool> answered;
  std::thread worker;
  auto result = shell.run(
      [&](Shell& s) -> Status {
        MenuItem quit = *s.create_item({MenuItemKind::Text, "quit", "Quit", true, "", false});
        TrayIconSpec spec;
        spec.id = id;
        spec.image = test_icon();
        spec.template_image = true;
        spec.menu = *s.create_menu({quit});
        if (Status st = s.create_tray_icon(spec); !st.ok()) return st;
        worker = std::thread([&] {
          for (size_t i = 0; i < cases.size(); ++i) {
            answered.push_back(gtktest::call_item(options.application_id, id, cases[i].call));
            // Whatever the call brings has been delivered once a task queued
            // after it has run.
            (void)shell.run_on_main([&] {
              // Taking and clearing the list gives each call only the events that came since the
              // one before it.
              seen[i] = events;
              events.clear();
            });
          }
          shell.request_exit(0);
        });
        return {};
      },
      [&](const RunEvent& e) {
        // The exit at the end also raises events; only reopens are kept, so the lists compare
        // exactly.
        if (std::holds_alternative<ReopenEvent>(e)) events.push_back(describe(e));
      });
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].call[0]);
    EXPECT_TRUE(answered.at(i));
    EXPECT_EQ(seen[i], cases[i].events);
  }
}

// A string property of the item, as the tray reads it; the ToolTip's title.
std::string item_text(FakeTray& tray, const std::string& sender, const std::string& path,
                      const char* key) {
  // Stays empty when the tray gets no properties, when the key is absent, or when its value has
  // another type than the two handled below.
  std::string text;
  if (GVariant* all = tray.item_properties(sender, path)) {
    if (GVariant* value = g_variant_lookup_value(all, key, nullptr)) {
      const char* s = nullptr;
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        s = g_variant_get_string(value, nullptr);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        g_variant_get_child(value, 2, "&s", &s);
      }
      // The pointer leads into the value, so the text is copied before the value is released.
      text = s != nullptr ? s : "";
      g_variant_unref(value);
    }
    g_variant_unref(all);
  }
  return text;
}

// Adds one to the int passed as user data. It runs on the thread that iterates the context the
// subscription was made under.
void count_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant*, gpointer count) {
  ++*static_cast<int*>(count);
}

// The tooltip says what is being made; the item tells the tray, which reads
// it again, once for each change.
TEST(LinuxShellTray, TheTooltipChangesAndTheTrayIsTold) {
  const std::string id = "quillmeretip";
  const std::string path = "/org/ayatana/NotificationItem/" + id;
  LinuxShellOptions options;
  options.application_id = "app.quillmere.test.tooltip";
  LinuxShell shell(options);
  FakeTray tray;
  // The tray is there before the shell starts, so the item has one to register with from the
  // beginning.
  ASSERT_TRUE(tray.own(true));
  struct {
    std::string before, after, title;
    int signals = 0;
  } seen;
  std::thread worker;
  auto result = shell.run(
      [&](Shell& s) -> Status {
        MenuItem quit = *s.create_item({MenuItemKind::Text, "quit", "Quit", true, "", false});
        TrayIconSpec spec;
        spec.id = id;
        spec.image = test_icon();
        spec.tooltip = "Quillmere";
        spec.menu = *s.create_menu({quit});
        if (Status st = s.create_tray_icon(spec); !st.ok()) return st;
        worker = std::thread([&] {
          // Waits up to 5 seconds for the item to register; its sender name is needed for the
          // subscription and the reads.
          for (int i = 0; i < 500 && tray.registered().empty(); ++i)
            std::this_thread::sleep_for(10ms);
          if (!tray.registered().empty()) {
            const std::string sender = tray.registered()[0].first;
            // The panel's own connection, hearing the item's signals here.
            GMainContext* context = g_main_context_new();
            // GDBus delivers a signal to the context that was the thread's default when the
            // subscription was made. The push therefore comes first, and the counter is touched by
            // this thread alone.
            g_main_context_push_thread_default(context);
            GDBusConnection* panel = quillmere::testing::own_session_connection();
            const guint subscription = g_dbus_connection_signal_subscribe(
                panel, sender.c_str(), "org.kde.StatusNotifierItem", "NewToolTip", path.c_str(),
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, count_signal, &seen.signals, nullptr);
            // The bus has the match rule once a later call is answered.
            if (GVariant* id_reply = g_dbus_connection_call_sync(
                    panel, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)) {
              g_variant_unref(id_reply);
            }
            seen.before = item_text(tray, sender, path, "ToolTip");
            (void)s.set_tray_tooltip("Making 2 of 5");
            (void)s.set_tray_tooltip("Making 2 of 5");  // no news the second time
            const auto heard_by = std::chrono::steady_clock::now() + 10s;
            // The signal is counted only while this context is iterated. Each turn returns at
            // once, so the deadline is checked even if nothing comes.
            while (seen.signals == 0 && std::chrono::steady_clock::now() < heard_by) {
              g_main_context_iteration(context, FALSE);
              std::this_thread::sleep_for(5ms);
            }
            // Time for a second signal, were one sent.
            const auto grace = std::chrono::steady_clock::now() + 300ms;
            // Iterating goes on after the first signal; merely sleeping would leave a second one
            // queued and uncounted.
            while (std::chrono::steady_clock::now() < grace) {
              g_main_context_iteration(context, FALSE);
              std::this_thread::sleep_for(5ms);
            }
            seen.after = item_text(tray, sender, path, "ToolTip");
            seen.title = item_text(tray, sender, path, "Title");
            // Taken down in reverse order, on this thread: the subscription before its connection,
            // and the context popped by the thread that pushed it.
            g_dbus_connection_signal_unsubscribe(panel, subscription);
            g_dbus_connection_close_sync(panel, nullptr, nullptr);
            g_object_unref(panel);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
          }
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(seen.before, "Quillmere");
  EXPECT_EQ(seen.after, "Making 2 of 5");
  EXPECT_EQ(seen.title, "Quillmere") << "the item's name stays";
  // Two calls with the same text make one change, so one signal.
  EXPECT_EQ(seen.signals, 1);
}

TEST(LinuxShellMenu, TrayIconFileHoldsThePixels) {
  LinuxShellOptions options;
  options.application_id = "app.quillmere.test.icon";
  LinuxShell shell(options);
  std::optional<std::string> icon_path;
  GdkPixbuf* written = nullptr;
  std::thread worker;
  const RgbaImage image = test_icon();
  auto result = shell.run(
      [&](Shell& s) -> Status {
        auto item = s.create_item({MenuItemKind::Text, "quit", "Quit", true, "", false});
        auto menu = s.create_menu({*item});
        TrayIconSpec tray;
        tray.id = "quillmereicon";
        tray.image = image;
        tray.menu = *menu;
        if (Status st = s.create_tray_icon(tray); !st.ok()) return st;
        // Returning the text as setup's error makes run() fail with it, so the check after the
        // loop prints the reason.
        if (s.create_tray_icon(tray).ok()) return "a second icon was accepted";
        worker = std::thread([&] {
          // The reply arrives as text such as a tuple holding one variant, so it is parsed and
          // then unwrapped twice to reach the string.
          auto props = gtktest::gdbus_call({"--dest", options.application_id, "--object-path",
                                            "/org/ayatana/NotificationItem/quillmereicon",
                                            "--method", "org.freedesktop.DBus.Properties.Get",
                                            "org.kde.StatusNotifierItem", "IconName"});
          if (props) {
            GVariant* v =
                g_variant_parse(G_VARIANT_TYPE("(v)"), props->c_str(), nullptr, nullptr, nullptr);
            // Each step passes a null on, so a reply that does not parse leaves icon_path empty
            // and the ASSERT below reports it.
            GVariant* inner = v != nullptr ? g_variant_get_child_value(v, 0) : nullptr;
            GVariant* str = inner != nullptr ? g_variant_get_variant(inner) : nullptr;
            if (str != nullptr) {
              icon_path = g_variant_get_string(str, nullptr);
              // Loaded while the loop still runs, since the file is gone once run() has returned.
              written = gdk_pixbuf_new_from_file(icon_path->c_str(), nullptr);
              g_variant_unref(str);
            }
            if (inner != nullptr) g_variant_unref(inner);
            if (v != nullptr) g_variant_unref(v);
          }
          shell.request_exit(0);
        });
        return {};
      },
      [](const RunEvent&) {});
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(icon_path.has_value());
  ASSERT_NE(written, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(written), 4);
  ASSERT_EQ(gdk_pixbuf_get_height(written), 3);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(written));
  const guchar* pixels = gdk_pixbuf_get_pixels(written);
  // Rows of the loaded picture may be padded, so they are stepped by the stride; the source has
  // none. Channel 3 at x 1, y 2 is source byte (2 * 4 + 1) * 4 + 3 = 39, which is 180.
  const int stride = gdk_pixbuf_get_rowstride(written);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(pixels[y * stride + x * 4 + c], image.pixels[(y * 4 + x) * 4 + c])
            << x << "," << y << " channel " << c;
      }
    }
  }
  g_object_unref(written);
  EXPECT_FALSE(std::filesystem::exists(*icon_path));
}

// Makes every bad call within setup and collects the messages in order, then checks them together.
// A call that was wrongly accepted would appear as "accepted" in its place.
TEST(LinuxShellMenu, RefusesWhatItCannotBuild) {
  LinuxShellOptions options;
  options.application_id = "app.quillmere.test.refuse";
  LinuxShell shell(options);
  Strings errors;
  auto result = shell.run(
      [&](Shell& s) -> Status {
        auto note = [&](const Status& st) { errors.push_back(st.ok() ? "accepted" : st.error()); };
        auto bad_accel =
            s.create_item({MenuItemKind::Text, "x", "X", true, "CmdOrCtrl+Nope", false});
        errors.push_back(bad_accel.ok() ? "accepted" : bad_accel.error());
        MenuItem text = *s.create_item({MenuItemKind::Text, "t", "T", true, "", false});
        MenuItem sep = *s.create_item({MenuItemKind::Separator, "", "", true, "", false});
        // The refused menu must not claim the item, because the next call builds a menu from it
        // that the tray icon uses.
        auto twice = s.create_menu({text, text});
        errors.push_back(twice.ok() ? "accepted" : twice.error());
        auto menu = s.create_menu({text});
        // The item now belongs to the menu above, so a second menu with it is refused.
        auto again = s.create_menu({text});
        errors.push_back(again.ok() ? "accepted" : again.error());
        note(s.set_item_checked(text, true));
        note(s.set_item_text(sep, "S"));
        // A handle that no create_item() call here returned.
        note(s.set_item_text(MenuItem{99}, "S"));
        TrayIconSpec tray;
        tray.id = "quillmererefuse";
        tray.menu = *menu;
        // 4 * 4 pixels need 64 bytes; 63 is one short. The menu is valid, so the image is what
        // gets refused.
        tray.image = RgbaImage{4, 4, std::vector<uint8_t>(63, 0)};
        note(s.create_tray_icon(tray));
        s.request_exit(0);
        return {};
      },
      [](const RunEvent&) {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(
      errors,
      (Strings{"unknown accelerator \"CmdOrCtrl+Nope\"", "a menu item can be in one menu only",
               "a menu item can be in one menu only", "not a check item", "a separator has no text",
               "no such menu item", "the icon image is not a valid image"}));
}

}  // namespace
}  // namespace quillmere::platform
