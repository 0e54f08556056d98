#include "main/image_folder.h"

#include "main/applescript.h"
#include "main/config.h"
#include "main/server.h"

namespace quillmere {

std::string folder_changed_message(const std::string& folder) {
  return "New images and videos go to " + display_path(folder) +
         ".\n\nEarlier ones stay where they were; to keep seeing them in Quillmere, move them "
         "into the new folder.";
}

void change_image_folder(const App& app) {
  Config config = load_config();
  std::string start = config.outputDir ? *config.outputDir : pictures_folder();
  auto chosen = choose_folder("Choose where Quillmere saves new images and videos", start);
  if (!chosen) return;
  config.outputDir = *chosen;
  Server& server = app.server();
  // A choice that could not be saved changes nothing: the settings in force
  // stay the ones in the file, and the server keeps its folder.
  if (Status saved = save_config(config); !saved.ok()) {
    if (!is_quitting(server)) show_alert(kSaveFailedTitle, saved.error());
    return;
  }

  Status failure;
  bool existing;
  {
    // Held from the look at the status to the end of the restart, not for the
    // alert: a startup adopting a running server meanwhile has finished by
    // the time the status is read.
    LaunchLock held(server);
    existing = read_status(server) == ServerStatus::Existing;
    if (!existing) failure = restart_server(app, held);
  }
  if (is_quitting(server)) return;
  if (existing) {
    show_alert("Saved", "The new folder is used the next time Quillmere starts its own server.");
  } else if (!failure.ok()) {
    show_alert("Quillmere couldn't restart", failure.error());
  } else {
    show_alert("Image folder changed", folder_changed_message(*chosen));
  }
}

}  // namespace quillmere
