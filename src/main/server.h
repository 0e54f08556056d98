// Supervision of the product server: launching or adopting it, probing it,
// watching, restarting and stopping it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "main/app.h"
#include "platform/process.h"
#include "platform/result.h"

namespace quillmere {

constexpr uint16_t kDefaultPort = 50109;

// QUILLMERE_PORT when it is a 16-bit number, else 50109; read at every call.
uint16_t server_port();
// "http://localhost:{port}", without a trailing slash; the port read afresh.
// Where the menu and the window find the server.
std::string base_address();
std::string server_search_path();
std::string server_log_path();
std::string server_folder();

// The launch turn, held by whoever may start a server: the first launch,
// "Restart the server", the folder change, and the watcher from its look at
// `child` to its new start. It is held across probes, sleeps and stops, and
// the field locks are taken inside it; starting a server takes one, so a
// start outside it does not compile. Never taken by a quit.
class LaunchLock {
 public:
  explicit LaunchLock(Server& server) : server_(&server), lock_(server.launch.mutex_) {}
  const Server& server() const { return *server_; }

 private:
  const Server* server_;
  std::unique_lock<std::mutex> lock_;
};

// Launches the product server, or adopts one that already answers. Fails
// with the message for the user. Background threads only.
Status start_server(const App& app, const LaunchLock& held);
// The same, taking the launch lock for the caller.
Status launch_server(const App& app);
// Stops what was launched, then starts again, under the held lock.
Status restart_server(const App& app, const LaunchLock& held);

// Is a product server answering on the port right now?
bool probe_server();
// Is it one of this user's own? Another user's server would show that user's
// pictures and take ours, so only a listener of this user's is asked.
bool own_server_answers();
// The verdict on one complete answer.
bool probe_verdict(std::string_view response);

// How a launched server is ended: asked first, killed only when it has not
// ended 5 seconds later.
inline constexpr process::StopStep kServerStop[] = {
    {process::StopSignal::Terminate, std::chrono::seconds(5)},
    {process::StopSignal::Kill, process::kUntilEnded},
};

// Ends the launched process: SIGTERM, then SIGKILL after 5 seconds. Returns
// when it has ended; at once when nothing was launched.
void stop_server(const App& app);
// The restart budget: counts a stop at `now` among the earlier ones, which
// are kept for 120 s; true while fewer than five earlier stops lie within
// the 120 s before it.
bool may_restart(std::vector<std::chrono::steady_clock::time_point>& stop_times,
                 std::chrono::steady_clock::time_point now);
// The watcher's loop: a launched server that ended, or an adopted one that
// stopped answering, is replaced within the restart budget. Ends when
// quitting is set.
void watch_server(const App& app);
// "Restart the server": a fresh budget, a stop and a start.
void restart_command(const App& app);

}  // namespace quillmere
