// Supervision of the product server: launching or adopting it, probing it,
// watching, restarting and stopping it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "main/app.h"
#include "platform/result.h"

namespace quillmere {

constexpr uint16_t kDefaultPort = 50109;

// QUILLMERE_PORT when it is a 16-bit number, else 50109; read at every call.
uint16_t server_port();
std::string server_search_path();
std::string server_log_path();
std::string server_folder();

// Launches the product server, or adopts one that already answers. Empty on
// success, otherwise the message for the user. Background threads only;
// callers hold the launch lock (hold_launch).
Status start_server(const App& app);

// Launches, restarts and folder changes take this around their stop-then-start.
std::unique_lock<std::mutex> hold_launch(Server& server);

// Is a product server answering on the port right now?
bool probe_server();
// The verdict on one complete answer.
bool probe_verdict(std::string_view response);

// Ends the launched process: SIGTERM, then SIGKILL after 5 seconds. Returns
// when it has ended; at once when nothing was launched.
void stop_server(const App& app);
// The same for a record already taken out of `child`.
void end_process(ChildProcess record);
// The watcher's loop; ends when quitting is set.
void watch_server(const App& app);
void restart_command(const App& app);

// How a process ended, for the server log: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_description(int wait_status);

}  // namespace quillmere
