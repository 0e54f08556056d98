// The application handle and the two records the shell keeps for the life of
// the process: Ui (the menu items that change after setup) and Server (the
// supervisor's shared state).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process.h"
#include "platform/shell.h"

namespace quillmere {

enum class ServerStatus : uint8_t { Starting = 0, Running = 1, Existing = 2, Stopped = 3 };

// Each field has its own mutex; no code holds two of them at once, and none is
// held across a probe, a process start, a signal, a sleep, an alert or a
// status-line update.
struct Server {
  std::mutex status_mutex;
  ServerStatus status = ServerStatus::Starting;

  // The launched server. Whoever holds it is the only one who waits for the
  // process, so it is never signalled after it has been collected.
  std::mutex child_mutex;
  std::optional<process::Child> child;

  std::mutex stop_times_mutex;
  std::vector<std::chrono::steady_clock::time_point> stop_times;

  std::atomic<bool> quitting{false};

  // Launched processes held outside `child`: between their start and their
  // record, or taken out and being stopped. Quitting waits until none is
  // left, so no server outlives the program whichever thread held it.
  std::atomic<int> processes_in_hand{0};

  // Launches, restarts and folder changes run one at a time, so two of them
  // can never start two servers of which only one is tracked (LaunchLock).
  std::mutex launch_mutex;
};

struct Ui {
  platform::MenuItem status_item;
  platform::MenuItem login_item;
};

// What the shell stores for the program: set once during setup, Ui first.
struct Records {
  std::optional<Ui> ui;
  std::shared_ptr<Server> server;
};

// The small copyable value every callback and thread gets.
struct App {
  platform::Shell* shell = nullptr;
  Records* records = nullptr;

  Server& server() const { return *records->server; }
  const Ui& ui() const { return *records->ui; }
};

ServerStatus read_status(Server& server);
// Once set, nothing more is launched and no failure is shown: the user quit.
bool is_quitting(const Server& server);
void write_status(Server& server, ServerStatus status);

}  // namespace quillmere
