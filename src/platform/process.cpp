#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/event.h>
#endif

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "platform/files.h"

extern char** environ;

namespace quillmere::process {

namespace {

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

int signal_number(StopSignal signal) {
  return signal == StopSignal::Kill ? SIGKILL : SIGTERM;
}

std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : changes) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : changes) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals survive exec; the child gets the default for every one.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

Result<pid_t> spawn_with(const LaunchOptions& o, SpawnSetup& setup) {
  std::vector<std::string> argv_s;
  argv_s.push_back(o.program);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<std::string> env_s = build_environment(o.env);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);

  if (o.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, o.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (o.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, o.stdout_fd, 1);
  if (o.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, o.stderr_fd, 2);
  std::vector<int> handed;
  for (const auto& [ours, theirs] : o.fds) {
    posix_spawn_file_actions_adddup2(&setup.actions, ours, theirs);
    handed.push_back(theirs);
  }
  // Whatever else is open above 2 stays here, close-on-exec or not: the
  // numbers between handed ones one by one (a number that is not open is
  // passed over), everything above the last at once.
  std::sort(handed.begin(), handed.end());
  int next = 3;
  for (int number : handed) {
    for (; next < number; ++next) posix_spawn_file_actions_addclose(&setup.actions, next);
    next = std::max(next, number + 1);
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, next);
  if (o.working_dir) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, o.working_dir->c_str());
  }
  pid_t pid = -1;
  int rc =
      posix_spawn(&pid, o.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return Result<pid_t>::failure(files::os_error(rc));
  return pid;
}

}  // namespace

Result<Child> spawn(const LaunchOptions& options) {
  SpawnSetup setup;
  auto pid = spawn_with(options, setup);
  if (!pid.ok()) return Result<Child>::failure(pid.error());
  return Child(*pid);
}

std::optional<int> wait_for(pid_t pid, bool block) {
  int status = 0;
  pid_t r = retry_on_eintr([&] { return ::waitpid(pid, &status, block ? 0 : WNOHANG); });
  if (r == pid) return status;
  return std::nullopt;
}

bool exited_ok(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

namespace {

constexpr std::chrono::milliseconds kLookEvery{100};

// A descriptor that becomes readable when the child ends; none where the
// system has no such thing (an old kernel), and then waits look every 100 ms.
Fd exit_notifier(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#elif defined(__APPLE__)
  Fd queue(::kqueue());
  if (!queue.valid()) return {};
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) return {};
  return queue;
#else
  (void)pid;
  return {};
#endif
}

// Waits up to the bound for the notifier to fire; false when it did not.
bool wait_notified(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  int limit = bound == kUntilEnded
                  ? -1
                  : static_cast<int>(std::min<long long>(bound.count(), 24LL * 3600 * 1000));
  return retry_on_eintr([&] { return ::poll(&p, 1, limit); }) > 0;
}

}  // namespace

Child::Child(pid_t pid) : pid_(pid), exit_fd_(exit_notifier(pid)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      gone_(std::exchange(other.gone_, false)),
      exit_fd_(std::move(other.exit_fd_)) {}

Child& Child::operator=(Child&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  status_ = std::exchange(other.status_, std::nullopt);
  gone_ = std::exchange(other.gone_, false);
  exit_fd_ = std::move(other.exit_fd_);
  return *this;
}

bool Child::exited() {
  if (status_ || gone_ || pid_ <= 0) return true;
  int status = 0;
  pid_t r = retry_on_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (r == pid_) {
    status_ = status;
  } else if (r < 0 && errno == ECHILD) {
    // Collected by someone else: the id is no longer ours to signal.
    gone_ = true;
  } else {
    return false;
  }
  exit_fd_.reset();
  return true;
}

bool Child::wait(std::chrono::milliseconds bound) {
  if (exited()) return true;
  if (bound == kUntilEnded) {
    status_ = wait_for(pid_, true);
    if (!status_) gone_ = true;
    exit_fd_.reset();
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return exited();
    if (exit_fd_.valid()) {
      if (wait_notified(exit_fd_.get(), left)) return exited() || wait(kUntilEnded);
      return exited();
    }
    std::this_thread::sleep_for(std::min(left, kLookEvery));
    if (exited()) return true;
  }
}

bool Child::ended_within(std::chrono::milliseconds bound) {
  if (status_ || gone_ || pid_ <= 0) return true;
  if (exit_fd_.valid()) return wait_notified(exit_fd_.get(), bound);
  // WNOWAIT leaves the child to be collected by exited() or wait().
  auto has_ended = [this](int flags) {
    siginfo_t info{};
    int r = retry_on_eintr([&] { return ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | flags); });
    return r != 0 || info.si_pid == pid_;
  };
  if (bound == kUntilEnded) return has_ended(0);
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (has_ended(WNOHANG)) return true;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::min(left, kLookEvery));
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !status_ && !gone_) ::kill(pid_, sig);
}

void Child::stop(std::span<const StopStep> steps) {
  StopProgress progress{steps};
  while (auto bound = take_stop_step(progress)) {
    if (wait(*bound)) return;
  }
}

std::optional<std::chrono::milliseconds> Child::take_stop_step(StopProgress& progress) {
  if (progress.next >= progress.steps.size() || exited()) return std::nullopt;
  const StopStep& step = progress.steps[progress.next++];
  signal(signal_number(step.signal));
  return step.wait;
}

pid_t Child::release() {
  exit_fd_.reset();
  status_.reset();
  gone_ = false;
  return std::exchange(pid_, -1);
}

pid_t own_id() {
  return ::getpid();
}

int parent_watch_fd() {
  static const int read_end = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    // The write end (ends[1]) is never written to, nor closed: it goes with
    // this process. The read end goes above the numbers a child is handed
    // descriptors at, so handing it over always makes a copy, and with it a
    // descriptor that survives exec.
    if (ends[0] > 9) return ends[0];
    const int lifted = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
    ::close(ends[0]);
    return lifted;
  }();
  return read_end;
}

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

void end_children(ChildSet& children, std::span<const StopStep> steps) {
  auto listed = children.listed.lock();
  listed->closed.emplace(steps.begin(), steps.end());
  for (const StopStep& step : steps) {
    if (listed->pids.empty()) return;
    // Listed, so not collected yet: each id is still its child's.
    for (pid_t pid : listed->pids) ::kill(pid, signal_number(step.signal));
    auto none_left = [](const ChildSet::Listed& l) { return l.pids.empty(); };
    if (step.wait == kUntilEnded) {
      listed.wait(children.unlisted, none_left);
    } else {
      listed.wait_until(children.unlisted, std::chrono::steady_clock::now() + step.wait, none_left);
    }
  }
}

namespace {

// Starts the child and lists it in one step: a set closed while it starts
// would otherwise find it not yet listed and let the quit go on without it.
// When the set has been closed already, the child is stopped as soon as it
// starts, with the steps the set was closed with.
Result<Child> spawn_listed(const LaunchOptions& options, ChildSet* children) {
  if (children == nullptr) return spawn(options);
  std::optional<std::vector<StopStep>> closed;
  Result<Child> started = [&] {
    auto listed = children->listed.lock();
    auto child = spawn(options);
    if (child.ok() && !listed->closed) listed->pids.push_back(child->pid());
    closed = listed->closed;
    return child;
  }();
  if (started.ok() && closed) started->stop(*closed);
  return started;
}

// Before the child is collected: from then on nobody may signal its id.
void unlist_child(ChildSet* children, pid_t pid) {
  if (children == nullptr) return;
  std::erase(children->listed.lock()->pids, pid);
  children->unlisted.notify_all();
}

}  // namespace

namespace {

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Result<Pipe>::failure(files::os_error(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

Result<Output> run_captured(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options) {
  auto out_pipe = make_pipe();
  if (!out_pipe.ok()) return Result<Output>::failure(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe.ok()) return Result<Output>::failure(err_pipe.error());
  LaunchOptions o;
  o.program = program;
  o.args = args;
  o.env = options.env;
  o.stdout_fd = out_pipe->write.get();
  o.stderr_fd = err_pipe->write.get();
  auto started = spawn_listed(o, options.children);
  // Only the child writes now, so the reads below end when it closes them.
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!started.ok()) return Result<Output>::failure(started.error());
  Child& child = *started;

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = Clock::now() + *options.time_limit;
  auto time_left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  };
  bool timed_out = false;

  Output result;
  Fd* sources[2] = {&out_pipe->read, &err_pipe->read};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[16384];
  while (sources[0]->valid() || sources[1]->valid()) {
    int wait_ms = -1;
    if (deadline) {
      auto left = time_left();
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    // A closed source is left out: poll ignores negative descriptors.
    pollfd fds[2] = {{sources[0]->get(), POLLIN, 0}, {sources[1]->get(), POLLIN, 0}};
    if (retry_on_eintr([&] { return ::poll(fds, 2, wait_ms); }) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!sources[i]->valid() || fds[i].revents == 0) continue;
      ssize_t n = retry_on_eintr([&] { return ::read(sources[i]->get(), buf, sizeof buf); });
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        sources[i]->reset();
      }
    }
  }
  if (!timed_out) {
    // The output has ended; the child may not have, and the limit bounds
    // this wait too. It stays listed until it has ended, so a set's stop
    // steps wait for its end, not for its output.
    timed_out = !child.ended_within(deadline ? std::max(time_left(), std::chrono::milliseconds(0))
                                             : kUntilEnded);
  }
  unlist_child(options.children, child.pid());
  if (timed_out) child.stop(kPastTimeLimit);
  child.wait(kUntilEnded);
  if (timed_out) {
    return Result<Output>::failure(program + " did not finish within " +
                                   std::to_string(options.time_limit->count()) + " ms");
  }
  result.wait_status = child.wait_status().value_or(-1);
  return result;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // The collector exists before the child does: a child nobody could reap
  // would stay a zombie for the life of the program.
  std::promise<Child> started;
  try {
    std::thread([child = started.get_future()]() mutable {
      child.get().wait(kUntilEnded);
    }).detach();
  } catch (const std::system_error& e) {
    return files::os_error(e.code().value());
  }
  LaunchOptions o;
  o.program = program;
  o.args = args;
  o.stdin_fd = STDIN_FILENO;
  auto child = spawn(o);
  started.set_value(child.ok() ? std::move(*child) : Child());
  if (!child.ok()) return child.error();
  return {};
}

}  // namespace quillmere::process
