// Starting other programs, done once and right: every vector is built before
// the child exists, signal dispositions and the mask are reset in the child,
// and a failed exec comes back as its errno.
//
// Gotchas:
// - Only what is handed crosses. The child gets the null device as standard
//   input unless given another, and every descriptor above 2 that is not in
//   `fds` is closed in it, whatever flags it was opened with: a descriptor
//   that another thread opened without close-on-exec never leaks.
// - A handed descriptor must not already have the number it gets in the
//   child; move it above that number first.
// - A process id is someone else's once collected. A Child is the one place
//   its id is waited for, and it never signals an id it has collected or
//   cannot collect. Never kill() an id a Child holds from outside it.
// - Dropping a Child neither stops nor collects it: the process stays a
//   zombie until someone waits. spawn_detached has a reaper for that.
// - Stopping is data: a list of StopSteps, the same for a Child, for a
//   ChildSet and for a run past its time limit.
// - Never setenv() in the running program: a child's environment goes in
//   LaunchOptions::env.
//
// Threading: a Child is used by one thread at a time. Another thread ends
// children it does not hold through a ChildSet their runners list them in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/guarded.h"
#include "platform/result.h"

namespace quillmere::process {

struct LaunchOptions {
  std::string program;            // a path; never looked up in PATH, never a shell
  std::vector<std::string> args;  // after argv[0], which is the program path
  std::optional<std::string> working_dir;
  // Set or replaced over the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  int stdin_fd = -1;   // -1: the null device
  int stdout_fd = -1;  // -1: inherited
  int stderr_fd = -1;  // -1: inherited
  // Descriptors handed over: (one of ours, the number it has in the child,
  // above 2). Ours must not already have that number. Nothing else above 2
  // reaches the child.
  std::vector<std::pair<int, int>> fds;
};

// How a stop goes, as data: each step sends its signal and then waits up to
// its bound for the child to end; the next step runs only if it has not.
enum class StopSignal { Terminate, Kill };
struct StopStep {
  StopSignal signal;
  std::chrono::milliseconds wait;  // kUntilEnded: as long as it takes
};
inline constexpr std::chrono::milliseconds kUntilEnded = std::chrono::milliseconds::max();

// A stop under way, for a caller that does its waiting in an event loop: the
// steps, and the next one to take.
struct StopProgress {
  std::span<const StopStep> steps;
  size_t next = 0;
};

// A started child, owned: the one place its id is waited for, so it is never
// signalled once collected (its id may be someone else's by then). Waiting is
// woken by the child's end itself where the system can say so (a pidfd on
// Linux, kqueue on the Mac); elsewhere it looks every 100 ms. Dropping a
// Child neither stops nor collects it.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  pid_t pid() const { return pid_; }
  // The wait status once collected.
  std::optional<int> wait_status() const { return status_; }
  // Collects the child if it has ended; true once it has, or once it turns
  // out to have been collected elsewhere (then with no status). Never blocks.
  bool exited();
  // Waits up to the bound for the child to end; true once it has.
  bool wait(std::chrono::milliseconds bound);
  // The same, leaving the ended child to be collected, so that its id stays
  // its own meanwhile: true once it has ended (or was collected elsewhere).
  bool ended_within(std::chrono::milliseconds bound);
  // Sends the signal, unless the child has been collected.
  void signal(int sig);
  // Carries out the steps until the child has ended. Returns at once when it
  // has ended already.
  void stop(std::span<const StopStep> steps);
  // Takes the next step of the stop, unless the child has ended or no step
  // is left (nullopt): sends its signal and gives how long to wait for the
  // end before the next step. Never blocks.
  std::optional<std::chrono::milliseconds> take_stop_step(StopProgress& progress);
  // Readable once the child has ended, for an event loop to watch; -1 where
  // the system cannot say (then look with exited()).
  int exit_fd() const { return exit_fd_.get(); }
  // Gives up ownership: the caller collects the id itself.
  pid_t release();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool gone_ = false;  // collected by someone else: never signalled again
  Fd exit_fd_;         // readable once the child has ended; none where unsupported
};

// Starts the program. The error is the system's text for why it could not be
// started.
Result<Child> spawn(const LaunchOptions& options);

struct Output {
  int wait_status = 0;
  std::string out;
  std::string err;
};

// Children that another thread may have to end while their runners wait for
// them: the dialogs still on screen when the program quits. A child leaves the
// set before it is collected, and is only signalled while in it, so a
// collected id (which may be someone else's by now) is never signalled.
struct ChildSet {
  struct Listed {
    std::vector<pid_t> pids;
    // Set by end_children: a child started later is stopped with these steps
    // as soon as it starts.
    std::optional<std::vector<StopStep>> closed;
  };
  Guarded<Listed> listed;
  std::condition_variable unlisted;  // a runner took its child out
};

// Carries out the steps on every child in the set: each step's signal goes to
// those still listed, then the step waits up to its bound until their runners
// have taken them all out. Returns after the last step whatever is left.
// Children listed afterwards are stopped with the same steps by their runners.
void end_children(ChildSet& children, std::span<const StopStep> steps);

struct RunOptions {
  // Past this the child is killed (kPastTimeLimit) and the run fails: a
  // program that hangs must not hold its caller for good, nor one that
  // closed its output and goes on running.
  std::optional<std::chrono::milliseconds> time_limit;
  ChildSet* children = nullptr;  // where the child is listed while it runs
  // Set or replaced over the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// How a run past its time limit is ended.
inline constexpr StopStep kPastTimeLimit[] = {{StopSignal::Kill, kUntilEnded}};

// Runs the program to its end with stdin on the null device and both output
// streams captured.
Result<Output> run_captured(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options = {});

// Starts the program with the caller's standard streams and does not wait: a
// detached thread reaps it, so nothing is left as a zombie. When no thread can
// be made, nothing is started and the failure comes back.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

// waitpid, retried when interrupted. Returns the wait status, or nullopt when
// the process has not ended (WNOHANG) or on error. For ids a Child does not own.
std::optional<int> wait_for(pid_t pid, bool block);

// True when the wait status says the process exited with status 0.
bool exited_ok(int wait_status);

// This program's own process id.
pid_t own_id();

// The read end of a pipe that only this process can write to, and never
// does: a child handed it sees end of file the moment this process has gone,
// however it went, without looking now and then. Made once, kept for the
// life of the process, close-on-exec (a child gets it only when handed it),
// never one of 0-9; -1 when no pipe could be made.
int parent_watch_fd();

// How a process ended, for a log: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_description(int wait_status);

}  // namespace quillmere::process
