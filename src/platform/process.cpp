#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "platform/files.h"

extern char** environ;

namespace quillmere::process {

namespace {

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

  if (o.stdin_null) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (o.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, o.stdout_fd, 1);
  if (o.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, o.stderr_fd, 2);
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

Result<pid_t> spawn(const LaunchOptions& options) {
  SpawnSetup setup;
  return spawn_with(options, setup);
}

std::optional<int> wait_for(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid) return status;
    return std::nullopt;
  }
}

bool exited_ok(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

void end_children(ChildSet& children, std::chrono::milliseconds bound) {
  {
    std::lock_guard lock(children.mutex);
    children.closed = true;
    for (pid_t pid : children.pids) ::kill(pid, SIGTERM);
  }
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(children.mutex);
      if (children.pids.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

void list_child(ChildSet* children, pid_t pid) {
  if (children == nullptr) return;
  std::lock_guard lock(children->mutex);
  // Not reaped yet, so the id is still this child's.
  if (children->closed) {
    ::kill(pid, SIGTERM);
    return;
  }
  children->pids.push_back(pid);
}

// Before the child is reaped: from then on nobody may signal its id.
void unlist_child(ChildSet* children, pid_t pid) {
  if (children == nullptr) return;
  std::lock_guard lock(children->mutex);
  std::erase(children->pids, pid);
}

}  // namespace

Result<Output> run_captured(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Result<Output>::failure(files::os_error(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Result<Output>::failure(files::os_error(e));
  }
  LaunchOptions o;
  o.program = program;
  o.args = args;
  o.stdin_null = true;
  o.stdout_fd = out_pipe[1];
  o.stderr_fd = err_pipe[1];
  auto pid = spawn(o);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid.ok()) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Result<Output>::failure(pid.error());
  }
  list_child(options.children, *pid);

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = Clock::now() + *options.time_limit;
  bool timed_out = false;

  Output result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    int r = ::poll(fds, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  unlist_child(options.children, *pid);
  // Still unreaped, so the id is still this child's.
  if (timed_out) ::kill(*pid, SIGKILL);
  auto status = wait_for(*pid, true);
  if (timed_out) {
    return Result<Output>::failure(program + " did not finish within " +
                                   std::to_string(options.time_limit->count()) + " ms");
  }
  result.wait_status = status.value_or(-1);
  return result;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // The collector exists before the child does: a child nobody could reap
  // would stay a zombie for the life of the program.
  std::promise<pid_t> started;
  try {
    std::thread([child = started.get_future()]() mutable {
      pid_t pid = child.get();
      if (pid > 0) (void)wait_for(pid, true);
    }).detach();
  } catch (const std::system_error& e) {
    return files::os_error(e.code().value());
  }
  LaunchOptions o;
  o.program = program;
  o.args = args;
  auto pid = spawn(o);
  started.set_value(pid.ok() ? *pid : -1);
  if (!pid.ok()) return pid.error();
  return {};
}

}  // namespace quillmere::process
