// Starting other programs under the operating system's limits: a program
// that hangs, children another thread must end, and no thread to spare.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "support/test_env.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

TEST(Process, HangingProgramIsKilledAtItsTimeLimit) {
  process::RunOptions options;
  options.time_limit = 300ms;
  auto run = process::run_captured("/bin/sh", {"-c", "echo partial; exec sleep 600"}, options);
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().find("did not finish"), std::string::npos);

  // Closing its output does not take a program out of the limit.
  auto silent = process::run_captured("/bin/sh", {"-c", "exec >&- 2>&-; exec sleep 600"}, options);
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.error().find("did not finish"), std::string::npos);

  // Within its limit a program's answer comes back as before.
  auto quick = process::run_captured("/bin/sh", {"-c", "echo done"}, options);
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->out, "done\n");
  EXPECT_TRUE(process::exited_ok(quick->wait_status));
}

// A stop asks first: a child that ends when asked ends with its own status; one
// that ignores the request is killed once the step's wait is over.
TEST(Child, StopAsksFirstAndKillsOnlyWhatIgnoresTheRequest) {
  struct Case {
    const char* name;
    const char* script;
    bool killed;
  };
  const Case cases[] = {
      {"ends when asked", "trap 'exit 7' TERM; echo up; while :; do sleep 0.05; done", false},
      {"ignores the request", "trap '' TERM; echo up; while :; do sleep 0.05; done", true},
  };
  const process::StopStep steps[] = {
      {process::StopSignal::Terminate, 500ms},
      {process::StopSignal::Kill, process::kUntilEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    process::LaunchOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", c.script};
    o.stdout_fd = ready[1];
    auto child = process::spawn(o);
    ::close(ready[1]);
    ASSERT_TRUE(child.ok()) << child.error();
    // The trap is set once the child has said so.
    char line[3] = {};
    EXPECT_EQ(::read(ready[0], line, 3), 3);
    ::close(ready[0]);
    EXPECT_FALSE(child->exited());

    child->stop(steps);
    ASSERT_TRUE(child->wait_status().has_value());
    int status = *child->wait_status();
    if (c.killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    }
    // Collected: waiting again, or stopping again, does nothing.
    EXPECT_TRUE(child->wait(0ms));
    child->stop(steps);
    EXPECT_EQ(child->wait_status(), status);
  }
}

// An id this process cannot collect (here its own) is not a child to signal.
TEST(Child, AnIdThatIsNotOursToCollectIsNeverSignalled) {
  process::Child self(::getpid());
  EXPECT_TRUE(self.exited());
  self.stop(std::array{process::StopStep{process::StopSignal::Kill, process::kUntilEnded}});
  EXPECT_FALSE(self.wait_status().has_value());
}

TEST(Process, EndingChildrenEndsTheRunningOnesAndAnyStartedLater) {
  process::ChildSet children;
  process::RunOptions options;
  options.children = &children;
  auto waiting = std::async(std::launch::async, [&] {
    return process::run_captured("/bin/sh", {"-c", "exec sleep 600"}, options);
  });
  for (int i = 0; i < 500; ++i) {
    if (!children.listed.lock()->pids.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  const process::StopStep steps[] = {{process::StopSignal::Terminate, 5s}};
  process::end_children(children, steps);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(WIFSIGNALED(ended->wait_status));
  EXPECT_EQ(WTERMSIG(ended->wait_status), SIGTERM);
  EXPECT_TRUE(children.listed.lock()->pids.empty());

  auto later = std::async(std::launch::async, [&] {
    return process::run_captured("/bin/sh", {"-c", "exec sleep 600"}, options);
  });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(WIFSIGNALED(later.get()->wait_status));
}

// A set's stop goes step by step: a child that ignores the request is killed
// once the first step's wait is over.
TEST(Process, EndingChildrenCarriesOutEachStep) {
  process::ChildSet children;
  process::RunOptions options;
  options.children = &children;
  const std::string trap_set = ::testing::TempDir() + "/trap-set-" + std::to_string(::getpid());
  std::filesystem::remove(trap_set);
  auto waiting = std::async(std::launch::async, [&] {
    return process::run_captured(
        "/bin/sh", {"-c", "trap '' TERM; : > \"$0\"; while :; do sleep 0.05; done", trap_set},
        options);
  });
  for (int i = 0; i < 500 && !std::filesystem::exists(trap_set); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(children.listed.lock()->pids.empty());
  const process::StopStep steps[] = {
      {process::StopSignal::Terminate, 300ms},
      {process::StopSignal::Kill, process::kUntilEnded},
  };
  process::end_children(children, steps);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_TRUE(WIFSIGNALED(ended->wait_status) && WTERMSIG(ended->wait_status) == SIGKILL)
      << ended->wait_status;
}

// What a child finds open: standard input on the null device unless it was
// given another, and above 2 only what it was handed, however this process
// opened its own descriptors.
TEST(Process, AChildGetsOnlyWhatItIsHanded) {
  // Opened the way a library might, without close-on-exec.
  Fd loose(::open("/dev/null", O_RDONLY));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd read_end(ends[0]), write_end(ends[1]);
  // Well above the number it gets, with numbers that are not open between.
  constexpr int kTarget = 20;
  Fd handed(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 30));
  ASSERT_TRUE(loose.valid() && handed.valid());
  auto link = [](const std::string& path) { return std::filesystem::read_symlink(path).string(); };
  const std::string pipe_name = link("/proc/self/fd/" + std::to_string(read_end.get()));

  struct Case {
    const char* name;
    int stdin_fd;
    std::vector<std::pair<int, int>> fds;
    std::set<int> open;
    std::string on_zero;
  };
  const Case cases[] = {
      {"nothing handed", -1, {}, {0, 1, 2}, "/dev/null"},
      {"one handed", -1, {{handed.get(), kTarget}}, {0, 1, 2, kTarget}, "/dev/null"},
      {"standard input given", read_end.get(), {}, {0, 1, 2}, pipe_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::LaunchOptions o;
    o.program = "/bin/sleep";
    o.args = {"600"};
    o.stdin_fd = c.stdin_fd;
    o.fds = c.fds;
    auto child = process::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error();
    const std::string proc = "/proc/" + std::to_string(child->pid());
    // Read once the program sleeps: before, it may still hold a file of its
    // own start open (the locale archive), which is not what it was given.
    auto sleeping = [&] {
      const std::string call = testing::read_text(proc + "/syscall");
      return call.starts_with("35 ") || call.starts_with("230 ");  // nanosleep, clock_nanosleep
    };
    for (int i = 0; i < 500 && !sleeping(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
      open.insert(std::stoi(entry.path().filename().string()));
    }
    EXPECT_EQ(open, c.open);
    EXPECT_EQ(link(proc + "/fd/0"), c.on_zero);
    if (c.open.count(kTarget) != 0) {
      EXPECT_EQ(link(proc + "/fd/" + std::to_string(kTarget)), pipe_name);
    }
    child->stop(process::kPastTimeLimit);
  }
}

// When no thread can be made for the collector, nothing is started and the
// caller hears of it instead of an exception ending the program.
TEST(Process, NoThreadForTheCollectorIsAReportedFailure) {
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_init(&huge);
  // No system maps a 64 TiB stack, so every new thread fails to start.
  pthread_attr_setstacksize(&huge, size_t{1} << 46);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  std::string marker = ::testing::TempDir() + "/spawned-without-collector";
  std::remove(marker.c_str());
  Status result = process::spawn_detached("/bin/sh", {"-c", "touch '" + marker + "'"});
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("(os error"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace quillmere
