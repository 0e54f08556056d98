// The application handle and the program's two records: Ui (the menu items
// that change after setup) and Server (the supervisor's shared state).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/guarded.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace quillmere {

enum class ServerStatus : uint8_t { Starting = 0, Running = 1, Existing = 2, Stopped = 3 };

class LaunchLock;

// Whether the user has quit, and how many launched processes are held outside
// `child` right now, under one lock: a launch either counts itself before the
// quit, and the quit waits for it, or sees the quit and starts nothing.
class QuitState {
 public:
  // One process counted in hand for as long as this lives.
  class InHand {
   public:
    InHand(InHand&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    InHand& operator=(InHand&&) = delete;
    ~InHand();

   private:
    friend class QuitState;
    explicit InHand(QuitState& state) : state_(&state) {}
    QuitState* state_;
  };

  // Once set, nothing more is launched and no failure is shown; never cleared.
  bool is_set();
  void set();
  // A process about to be launched; none once quitting.
  std::optional<InHand> hold_unless_set();
  // A process already launched and taken out to be stopped, quitting or not.
  InHand hold();
  // Returns as soon as no process is in hand.
  void wait_until_released();

 private:
  struct State {
    bool quitting = false;
    int in_hand = 0;
  };
  Guarded<State> state_;
  std::condition_variable released_;
};

// Launches, restarts and folder changes take turns, so two of them can never
// start two servers of which only one is tracked. Taken only as a LaunchLock
// (server.h).
class LaunchTurn {
 private:
  friend class LaunchLock;
  std::mutex mutex_;
};

// The supervisor's shared state. Each field is reached only through its own
// lock, held for a look or a change and never while another is held, nor
// across a probe, a process start, a signal, a sleep, an alert or a
// status-line update. The launch turn is the one lock held around others.
struct Server {
  Guarded<ServerStatus> status{ServerStatus::Starting};
  // The launched server. Whoever takes the record out is the only one who
  // waits for the process, so it is never signalled after it was collected.
  Guarded<std::optional<process::Child>> child;
  // When the watcher found the server stopped: the restart budget.
  Guarded<std::vector<std::chrono::steady_clock::time_point>> stop_times;
  QuitState quitting;
  LaunchTurn launch;
};

struct Ui {
  platform::MenuItem status_item;
  platform::MenuItem login_item;
};

struct App;

// The program's records, made before the shell runs and kept for the life of
// the process: set once during setup, Ui first.
struct Records {
  std::optional<Ui> ui;
  std::shared_ptr<Server> server;
  // Reads what a launched server says of its jobs from the pipe it writes
  // to, on a thread of its own until the server closes it; the image folder
  // is the server's. Set during setup (follow_job_events, notifications.h);
  // without it a server is launched without the pipe.
  std::function<void(const App& app, Fd events, const std::string& image_folder)> follow_jobs;
};

// The small copyable value every callback and thread gets.
struct App {
  platform::Shell* shell = nullptr;
  Records* records = nullptr;

  Server& server() const { return *records->server; }
  const Ui& ui() const { return *records->ui; }
};

ServerStatus read_status(Server& server);
bool is_quitting(Server& server);
void write_status(Server& server, ServerStatus status);
// Asks the shell to end the loop with the code: the exit request, then the
// exit event, each handled by handle_run_event (lifecycle.h).
void exit_app(const App& app, int code);

}  // namespace quillmere
