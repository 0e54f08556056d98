#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "main/applescript.h"
#include "main/server.h"
#include "main/status_line.h"
#include "platform/process.h"

namespace quillmere {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kStopPoll{100};
constexpr std::chrono::seconds kStopGrace{5};
constexpr std::chrono::seconds kWatchPass{2};
constexpr std::chrono::seconds kBudgetWindow{120};
constexpr size_t kBudgetStops = 5;

const char* signal_name(int sig) {
  // By the platform's own numbers, so the name is the signal that really came.
  static const std::pair<int, const char*> names[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
      {SIGSYS, "SIGSYS"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "SIGSTKFLT"}, {SIGPWR, "SIGPWR"},
#endif
  };
  for (const auto& [n, name] : names) {
    if (n == sig) return name;
  }
  return nullptr;
}

// Takes an ended record out of `child`; nothing when there is none or it runs.
std::optional<ChildProcess> take_if_ended(Server& server) {
  std::lock_guard lock(server.child_mutex);
  if (!server.child) return std::nullopt;
  if (!server.child->wait_status) {
    server.child->wait_status = process::wait_for(server.child->pid, false);
  }
  if (!server.child->wait_status) return std::nullopt;
  return std::exchange(server.child, std::nullopt);
}

// The stop line goes to the server log so the user sees why it restarted;
// a missing log is not made anew.
void log_stop(int wait_status) {
  std::string line = "[Quillmere app] the server stopped (" + exit_description(wait_status) +
                     "); starting it again\n";
  int fd = ::open(server_log_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

// Counts this stop; returns how many earlier stops lie within the window.
size_t count_stop(Server& server) {
  std::lock_guard lock(server.stop_times_mutex);
  auto now = steady_clock::now();
  std::erase_if(server.stop_times, [&](auto t) { return now - t >= kBudgetWindow; });
  size_t n = server.stop_times.size();
  server.stop_times.push_back(now);
  return n;
}

}  // namespace

std::string exit_description(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  int sig = WTERMSIG(wait_status);
  std::string out = "signal: " + std::to_string(sig);
  if (sig >= 1 && sig <= 31) {
    if (const char* name = signal_name(sig)) out += std::string(" (") + name + ")";
  }
  if (WCOREDUMP(wait_status)) out += " (core dumped)";
  return out;
}

void end_process(ChildProcess record) {
  if (record.wait_status) return;  // already reaped: its id may be someone else's now
  ::kill(record.pid, SIGTERM);
  auto began = steady_clock::now();
  for (;;) {
    if (steady_clock::now() - began >= kStopGrace) {
      ::kill(record.pid, SIGKILL);
      process::wait_for(record.pid, true);
      return;
    }
    if (process::wait_for(record.pid, false)) return;
    std::this_thread::sleep_for(kStopPoll);
  }
}

void stop_server(const App& app) {
  Server& server = app.server();
  std::optional<ChildProcess> record;
  {
    std::lock_guard lock(server.child_mutex);
    record = std::exchange(server.child, std::nullopt);
    // Counted before the lock goes, so a quit never sees the process nowhere.
    if (record) server.processes_in_hand.fetch_add(1);
  }
  // The record leaves `child` before any signal, so the watcher never counts
  // a requested stop as a crash.
  if (record) {
    end_process(*record);
    server.processes_in_hand.fetch_sub(1);
  }
}

void watch_server(const App& app) {
  Server& server = app.server();
  for (;;) {
    std::this_thread::sleep_for(kWatchPass);
    if (is_quitting(server)) return;

    Status failure;
    bool gave_up = false;
    {
      // Held from the look at `child` to the new start, so no other launch
      // slips in between and gets taken for a server that was already there.
      auto launch = hold_launch(server);
      // A quit may have come while this pass waited for the lock.
      if (is_quitting(server)) return;
      auto ended = take_if_ended(server);
      if (!ended) continue;
      log_stop(*ended->wait_status);
      if (count_stop(server) < kBudgetStops) {
        failure = start_server(app);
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
  {
    std::lock_guard lock(server.stop_times_mutex);
    server.stop_times.clear();
  }
  Status failure;
  {
    auto launch = hold_launch(server);
    stop_server(app);
    failure = start_server(app);
  }
  if (!failure.ok() && !is_quitting(server))
    show_alert("Quillmere couldn't start", failure.error());
}

}  // namespace quillmere
