#include "main/startup.h"

#include <cstdio>

#include "main/applescript.h"
#include "main/config.h"
#include "main/main_window.h"
#include "main/menu.h"
#include "main/server.h"
#include "main/threads.h"

namespace quillmere {

std::string welcome_text() {
  // Only the fixed words are reworded, never the folder's name.
  return "Where should Quillmere save the images and videos you make?\n\nSuggested: " +
         display_path(suggested_image_folder()) +
         with_icon_place("\n\nYou can change this later from the Quillmere icon in the menu bar.",
                         platform::desktop_words_form());
}

std::string welcome_script() {
  return "button returned of (display dialog " + applescript_quote(welcome_text()) +
         " with title \"Welcome to Quillmere\" buttons {\"Quit\", \"Choose another folder\u2026\", "
         "\"Use this folder\"} default button \"Use this folder\" cancel button \"Quit\")";
}

namespace {

// The first-run choice: a folder, or nothing when the user quits.
std::optional<std::string> ask_for_image_folder() {
  for (;;) {
    auto answer = run_osascript(welcome_script());
    if (!answer) return std::nullopt;
    if (*answer == "Use this folder") return suggested_image_folder();
    if (auto folder = choose_folder("Choose where Quillmere saves your images and videos",
                                    pictures_folder())) {
      return folder;
    }
  }
}

}  // namespace

void startup_worker(const App& app, bool started_at_login) {
  // Before anything reads the data folder; what could not move is tried
  // again at the next start.
  if (Status moved = move_old_data_folder(); !moved.ok()) {
    std::fprintf(stderr, "Quillmere %s\n", moved.error().c_str());
  }
  Config config = load_config();
  if (!config.outputDir) {
    auto folder = ask_for_image_folder();
    if (!folder) {
      exit_app(app, 0);
      return;
    }
    config.outputDir = *folder;
    // Unsaved, the choice would be gone at the next start, and the data
    // folder the server needs cannot be written either: said once, then the
    // program ends rather than stay with nothing it can start.
    if (Status saved = save_config(config); !saved.ok()) {
      show_alert(kSaveFailedTitle, saved.error() +
                                       "\n\nQuillmere can't start until it can save where your "
                                       "images go.");
      exit_app(app, 1);
      return;
    }
  }

  Status failure = launch_server(app);
  // After a quit, a launch that gave up for it is no failure to show.
  if (is_quitting(app.server())) return;
  if (failure.ok()) {
    if (!started_at_login) open_ui(app);
  } else {
    show_alert("Quillmere couldn't start", failure.error());
  }

  if (Status watcher = start_detached([app] { watch_server(app); }); !watcher.ok()) {
    std::fprintf(stderr, "Quillmere couldn't start the server watcher: %s\n",
                 watcher.error().c_str());
  }
}

}  // namespace quillmere
