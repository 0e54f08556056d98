#pragma once

#include <string>

#include "main/app.h"

namespace quillmere {

std::string welcome_text();
std::string welcome_script();
// Everything slow or interactive at start: the first-run question, the
// launch, the interface, then the watcher. Runs once, on its own thread.
void startup_worker(const App& app, bool started_at_login);

}  // namespace quillmere
