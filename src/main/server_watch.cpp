#include <thread>
#include <utility>

#include "main/applescript.h"
#include "main/server.h"
#include "main/status_line.h"
#include "platform/files.h"
#include "platform/process.h"

namespace quillmere {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::chrono::seconds kWatchPass{2};

// Takes an ended record out of `child`; nothing when there is none or it runs.
std::optional<process::Child> take_if_ended(Server& server) {
  auto child = server.child.lock();
  if (!*child || !(*child)->exited()) return std::nullopt;
  return std::exchange(*child, std::nullopt);
}

// The stop line goes to the server log so the user sees why it restarted;
// a missing log is not made anew.
void log_stop(int wait_status) {
  std::string line = "[Quillmere app] the server stopped (" +
                     process::exit_description(wait_status) + "); starting it again\n";
  // A log that cannot be written loses only this line; the restart goes on.
  (void)files::append_to_file(server_log_path(), line);
}

// An adopted server is not ours to collect: the line says what was seen.
void log_adopted_gone() {
  (void)files::append_to_file(server_log_path(),
                              "[Quillmere app] the server that was already running stopped "
                              "answering; starting our own\n");
}

// Counts this stop in the shared list.
bool count_stop(Server& server) {
  return may_restart(*server.stop_times.lock(), steady_clock::now());
}

}  // namespace

bool may_restart(std::vector<steady_clock::time_point>& stop_times, steady_clock::time_point now) {
  constexpr std::chrono::seconds kWindow{120};
  constexpr size_t kEarlierStops = 5;
  std::erase_if(stop_times, [&](auto t) { return now - t >= kWindow; });
  bool allowed = stop_times.size() < kEarlierStops;
  stop_times.push_back(now);
  return allowed;
}

void stop_server(const App& app) {
  Server& server = app.server();
  // Counted before the record leaves `child`, so a quit never sees the
  // process nowhere.
  QuitState::InHand in_hand = server.quitting.hold();
  std::optional<process::Child> record = std::exchange(*server.child.lock(), std::nullopt);
  // The record leaves `child` before any signal, so the watcher never counts
  // a requested stop as a crash.
  if (record) record->stop(kServerStop);
}

void watch_server(const App& app) {
  Server& server = app.server();
  for (;;) {
    std::this_thread::sleep_for(kWatchPass);
    if (is_quitting(server)) return;

    Status failure;
    bool gave_up = false;
    {
      // Held from the look at `child` to the end of the new start, so no
      // other launch slips in between and gets taken for a server that was
      // already there.
      LaunchLock held(server);
      // A quit may have come while this pass waited for the lock.
      if (is_quitting(server)) return;
      if (auto ended = take_if_ended(server)) {
        // With no status the process was collected elsewhere: nothing to log.
        if (auto status = ended->wait_status()) log_stop(*status);
      } else if (read_status(server) == ServerStatus::Existing && !own_server_answers()) {
        // A server that was already running is looked after too: once it
        // stops answering, one of our own takes its place.
        log_adopted_gone();
      } else {
        continue;
      }
      if (count_stop(server)) {
        failure = start_server(app, held);
      } else {
        write_status(server, ServerStatus::Stopped);
        gave_up = true;
      }
    }
    if (is_quitting(server)) return;
    if (gave_up) {
      update_status_line(app);
      show_alert("Quillmere keeps stopping",
                 "The server stopped several times in a row. Open the log from the Quillmere menu "
                 "to see why, then choose Restart the server.");
    } else if (!failure.ok()) {
      show_alert("Quillmere couldn't restart", failure.error());
    }
  }
}

void restart_command(const App& app) {
  Server& server = app.server();
  server.stop_times.lock()->clear();
  Status failure;
  {
    // Held for the stop and the start that follows it, not for the alert.
    LaunchLock held(server);
    failure = restart_server(app, held);
  }
  if (!failure.ok() && !is_quitting(server))
    show_alert("Quillmere couldn't start", failure.error());
}

}  // namespace quillmere
