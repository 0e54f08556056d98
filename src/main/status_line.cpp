#include "main/status_line.h"

#include "main/config.h"

namespace quillmere {

std::string status_text(ServerStatus status, const std::string& folder) {
  switch (status) {
    case ServerStatus::Starting:
      return "Starting\u2026";
    case ServerStatus::Running:
      return "Running \u00B7 images in " + folder;
    case ServerStatus::Existing:
      return "Using a Quillmere server that was already running";
    case ServerStatus::Stopped:
      return "Stopped (see the log)";
  }
  return {};
}

void update_status_line(const App& app) {
  ServerStatus status = read_status(app.server());
  Config config = load_config();
  std::string folder = config.outputDir ? display_path(*config.outputDir) : std::string();
  if (!app.records->ui) return;
  // No lock is held here: the shell makes this thread wait for the main thread.
  // Fails only once the loop has ended, when there is no menu left to show.
  (void)app.shell->set_item_text(app.ui().status_item, status_text(status, folder));
}

}  // namespace quillmere
