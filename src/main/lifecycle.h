// The spine of the program: setup, the lifecycle events, and ending.
#pragma once

#include <string>
#include <vector>

#include "main/app.h"
#include "platform/result.h"

namespace quillmere {

// True when an argument is exactly "--login".
bool started_at_login(const std::vector<std::string>& args);
// Runs on the main thread while the shell is built, before the loop runs.
Status setup_app(const App& app, bool started_at_login);
// Every exit request that proceeds and the exit event end the program
// through quit_and_stop.
void handle_run_event(const App& app, const platform::RunEvent& event);
// Every way of ending comes through here: set quitting, close the dialogs
// still on screen, and stop every server process this program launched.
// Returns once none is left.
void quit_and_stop(const App& app);

}  // namespace quillmere
