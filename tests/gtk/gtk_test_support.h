// Helpers for the tests that run the GTK shell in this process: the scenario
// runs on a worker thread while the shell's loop runs on the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_shell.h"

namespace quillmere::gtktest {

using namespace std::chrono_literals;

// "exit-requested 3", "exit-requested none", "exit", "reopen", "destroyed main".
std::string describe(const platform::RunEvent& event);

// Keeps the loop running when the last window closes, as the program does:
// the shell's exit request without a code is prevented.
void stay_when_the_last_window_closes(const platform::RunEvent& event);

// Asks pred on the main thread, from a worker, until it holds; false when it
// never did within the limit or the loop ended.
bool wait_until(platform::Shell& shell, const std::function<bool()>& pred,
                std::chrono::milliseconds limit = 30s);

// Runs a program to completion; its standard output, or nullopt when it failed.
std::optional<std::string> run_program(const std::vector<std::string>& argv);

// "gdbus call --session ARGS…", asked again until it answers: AppIndicator
// exports its objects once its own bus connection is up.
std::optional<std::string> gdbus_call(const std::vector<std::string>& args);

// One row of a menu as a desktop panel reads it over com.canonical.dbusmenu.
struct DbusItem {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "checkmark" for check items
  int toggle_state = -1;
  std::string shortcut;  // "Control+o"
};

// GetLayout of the indicator's menu.
std::optional<std::vector<DbusItem>> read_menu(const std::string& bus_name,
                                               const std::string& indicator_id);
// A panel's click on the row.
bool click_menu(const std::string& bus_name, const std::string& indicator_id, int row_id);
// A panel's call of an org.kde.StatusNotifierItem method ("Activate", "10",
// "20") on the indicator; true once it has answered.
bool call_item(const std::string& bus_name, const std::string& indicator_id,
               const std::vector<std::string>& method_and_args);

// How an icon reads on a panel of one grey, as a viewer makes its shape out:
// the pixels that stand out from the panel by at least `contrast` (as WCAG
// reckons it), and what they enclose (a light quill inside a dark outline,
// on a light panel).
struct IconReading {
  double covered = 0;  // the share of the silhouette (opacity >= 1/2) inside that shape
  int stray = 0;       // pixels of the shape more than 3 pixels from anything the silhouette draws
};
// `icon` and `silhouette` are the same size; `panel` is the panel's grey.
IconReading read_on_panel(const platform::RgbaImage& icon, const platform::RgbaImage& silhouette,
                          uint8_t panel, double contrast);
// The panels the icon must read on: a dark one and a light one.
inline constexpr uint8_t kDarkPanel = 0x20, kLightPanel = 0xf0;
// The contrast asked of the panel's own text: an icon that has it is as
// plain as the words beside it (a mid grey, 3.5:1 on a light panel, is
// dimmer; graphics are asked 3:1).
inline constexpr double kTextContrast = 4.5;

// JavaScript run in the view; its value as text (JSON for objects), or nullopt.
std::optional<std::string> eval_js(platform::Shell& shell, void* webview,
                                   const std::string& script);

}  // namespace quillmere::gtktest
