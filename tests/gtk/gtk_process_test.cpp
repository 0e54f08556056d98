// The shell as a whole program: a second start hands over to the first, and
// the system's ending signals end it cleanly with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

// A running gtk_test_app with its standard output on a pipe.
class Child {
 public:
  // Starts the program with its output on a new pipe, and passes exit_after_loop as a second
  // argument only when it is not empty. If the pipe or the start fails, pid_ stays -1, which
  // started() reports.
  explicit Child(const std::string& app_id, const std::string& exit_after_loop = "") {
    int fds[2];
    // Close-on-exec keeps a later child from inheriting this pipe. A stray copy of the write end
    // would hold off the end of output that line() waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    quillmere::process::LaunchOptions o;
    o.program = GTK_TEST_APP;
    o.args = {app_id};
    if (!exit_after_loop.empty()) o.args.push_back(exit_after_loop);
    o.stdout_fd = fds[1];
    auto started = quillmere::process::spawn(o);
    if (started.ok()) pid_ = started->release();
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    // Only a child that wait() has not reaped is killed here, as after a failed ASSERT. A reaped
    // pid may already belong to another process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of output; nullopt at the end of the output or when none
  // comes within the limit.
  std::optional<std::string> line(std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read can bring several lines, so the buffer is emptied before the pipe is polled:
      // "exit-requested 0\nexit\n" serves two calls.
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      // An interrupted poll starts over with the time left until the deadline, not with the full
      // limit.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[256];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // Zero is the end of the output. Text after the last newline is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The wait status once the child has ended.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// Collects lines until the output closes or no line comes for 30 seconds, so the caller then
// compares the whole list, order included.
std::vector<std::string> rest_of_output(Child& child) {
  std::vector<std::string> lines;
  while (auto l = child.line()) lines.push_back(*l);
  return lines;
}

TEST(LinuxShellProcess, SecondStartBecomesTheFirstOnesReopen) {
  const std::string id = "app.quillmere.test.instance";
  Child first(id);
  ASSERT_TRUE(first.started());
  // The first process must be up before the second starts, or either of them could become the one
  // that stays.
  ASSERT_EQ(first.line(), "ready");

  Child second(id);
  ASSERT_TRUE(second.started());
  // The second process hands over and ends without running its setup.
  EXPECT_EQ(rest_of_output(second), std::vector<std::string>{});
  int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(first.line(), "reopen");

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(rest_of_output(first), (std::vector<std::string>{"exit-requested 0", "exit"}));
  status = first.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LinuxShellProcess, EndingSignalsAreAnExitRequestThatProceeds) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Child app("app.quillmere.test.signals");
    ASSERT_TRUE(app.started());
    ASSERT_EQ(app.line(), "ready");
    ::kill(app.pid(), sig);
    EXPECT_EQ(rest_of_output(app), (std::vector<std::string>{"exit-requested 0", "exit"}));
    int status = app.wait();
    // Had the signal's default action ended the process, WIFEXITED would be false and the message
    // would name that signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(LinuxShellProcess, AfterTheLoopAnExitRequestEndsTheProcessAtOnce) {
  // Status 7 differs from the 0 in the exit request, so the last check shows which of the two the
  // process ends with.
  Child app("app.quillmere.test.late", "7");
  ASSERT_TRUE(app.started());
  ASSERT_EQ(app.line(), "ready");
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(rest_of_output(app), (std::vector<std::string>{"exit-requested 0", "exit"}));
  int status = app.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
