/*
 * Sets up a launcher with its own folders, port and fake programs, and makes sure its servers are
 * gone afterwards. PortReservation first locks a port across test processes. The ServerFixture
 * constructor then lays out the server folder, points the environment at it and saves a config.
 * Fake servers are found through files in pids named by process id, and recognised over HTTP by a
 * token equal to the fixture's temporary path. The destructor stops them before the members go, so
 * the port stays reserved until then.
 */
#include "support/server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "main/config.h"
#include "main/server.h"
#include "platform/net.h"
#include "platform/system_programs.h"
#include "support/results.h"

namespace quillmere::testing {

using namespace std::chrono_literals;

namespace {

// Tries the port by binding and closing at once, which catches programs that hold it without using
// the lock files.
bool can_bind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

PortReservation::PortReservation() {
  // Below the kernel's ephemeral range, so no outgoing connection takes it
  // meanwhile; where to start is spread by process so tests rarely meet.
  constexpr int kFirst = 20000, kCount = 10000;
  std::string dir = "/tmp/quillmere-test-ports";
  ::mkdir(dir.c_str(), 01777);
  int start = static_cast<int>(::getpid()) % kCount;
  for (int i = 0; i < kCount; ++i) {
    // Process 12345 starts at 2345 and tries port 22345 first, goes up to 29999, then wraps to
    // 20000, so each port is tried once.
    auto port = static_cast<uint16_t>(kFirst + (start + i) % kCount);
    std::string lock = dir + "/" + std::to_string(port);
    Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // A lock file that cannot be opened only rules out its own port.
    if (!fd.valid()) continue;
    // Held until this process lets go of it, however it ends.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && can_bind(port)) {
      port_ = port;
      // Moving the descriptor into the member keeps the lock. For a rejected port, fd goes out of
      // scope and lets go of it.
      lock_ = std::move(fd);
      return;
    }
  }
  // The test is marked failed and port_ stays 0.
  ADD_FAILURE() << "no free port to reserve in " << dir;
}

ServerFixture::ServerFixture(const std::string& mode) {
  namespace fs = std::filesystem;
  port = reserved.port();
  data = tmp / "data";
  images = tmp / "images";
  server_dir = tmp / "server";
  pids = tmp / "pids";
  fs::create_directories(server_dir + "/node/bin");
  fs::create_directories(server_dir + "/app");
  fs::create_directories(pids);
  fs::create_symlink(QUILLMERE_NODE, server_dir + "/node/bin/node");
  fs::copy_file(fs::path(QUILLMERE_TEST_DIR) / "fixtures/fake_server.mjs",
                server_dir + "/app/api_server_queue.mjs");
  env.set("HOME", tmp.path());
  env.set("QUILLMERE_DATA_DIR", data);
  env.set("QUILLMERE_SERVER_DIR", server_dir);
  env.set("QUILLMERE_PORT", std::to_string(port));
  env.set("FAKE_PID_DIR", pids);
  // ours_answers looks for this same path in the server's reply.
  env.set("FAKE_TOKEN", tmp.path());
  env.set("FAKE_SIGNALS_OUT", tmp / "signals");
  set_mode(mode);
  platform::set_system_programs({osascript.path(), open.path(), tmp / "plutil"});
  EXPECT_TRUE(succeeded(save_config(Config{images, std::nullopt, std::nullopt})));
  fx.describe_more = [this] { return describe(); };
}

std::string ServerFixture::describe() {
  auto calls = [](const FakeProgram& program) {
    std::string out;
    for (const auto& call : program.calls()) {
      out += "\n    ";
      for (const auto& arg : call) out += " [" + arg + "]";
    }
    return out.empty() ? " none" : out;
  };
  std::string out = "  servers running:";
  auto live = live_servers();
  if (live.empty()) out += " none";
  for (pid_t pid : live) out += " " + std::to_string(pid);
  out += "\n  tracked server: ";
  if (auto seen = child()) {
    out += std::to_string(seen->pid);
    if (seen->wait_status)
      out += " (ended, wait status " + std::to_string(*seen->wait_status) + ")";
  } else {
    out += "none";
  }
  out += "\n  osascript calls:" + calls(osascript) + "\n  open calls:" + calls(open);
  // The end of the log says why a server stopped or never answered.
  std::string log = read_text(data + "/server.log");
  constexpr size_t kTail = 1500;
  // Only the end is kept: of a 2000-byte log, the last 1500 bytes are shown after an ellipsis.
  if (log.size() > kTail) log = "\u2026" + log.substr(log.size() - kTail);
  out += "\n  server log:" + (log.empty() ? std::string(" empty") : "\n" + log) + "\n";
  return out;
}

ServerFixture::~ServerFixture() {
  // While one of this test's servers runs, it must be the one answering.
  if (read_status(*fx.records.server) == ServerStatus::Running && !live_servers().empty()) {
    EXPECT_TRUE(ours_answers()) << "the server on port " << port << " is not this test's";
  }
  // Nothing a test launched outlives it.
  fx.records.server->quitting.set();
  stop_server(fx.app);
  // Kills whatever stop_server left running, including servers the launcher no longer tracks.
  for (pid_t pid : live_servers()) ::kill(pid, SIGKILL);
}

bool ServerFixture::ours_answers() {
  std::string request = "GET /manifest.webmanifest HTTP/1.0\r\nConnection: close\r\n\r\n";
  auto answer = net::exchange(port, request, {1s, 3s, 5s, 1 << 16});
  // No answer at all counts as not ours, just as an answer with another token does.
  return answer && answer->find("\"token\":\"" + tmp.path() + "\"") != std::string::npos;
}

void ServerFixture::set_mode(const std::string& mode, int delay_ms) {
  // A running process keeps the environment it started with, so a new mode reaches only servers
  // started afterwards.
  env.set("FAKE_SERVER_MODE", mode);
  env.set("FAKE_DELAY_MS", std::to_string(delay_ms));
}

std::vector<pid_t> ServerFixture::live_servers() const {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator(pids)) {
    // Every file name in pids must begin with a number, since stoi throws otherwise.
    pid_t pid = std::stoi(entry.path().filename().string());
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may contain some itself, so the last one is
    // sought. In "1234 (node) S 1" the state letter is two characters past it. A text without it,
    // or one that ends too early, is skipped as no running process.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) continue;
    if (stat[close_paren + 2] != 'Z') out.push_back(pid);
  }
  return out;
}

std::optional<ServerFixture::ChildSeen> ServerFixture::child() {
  // The lock lasts until the return, and the result holds copies, so it may be out of date as soon
  // as the caller sees it.
  auto held = fx.records.server->child.lock();
  const auto& child = *held;
  if (!child) return std::nullopt;
  return ChildSeen{child->pid(), child->wait_status()};
}

}  // namespace quillmere::testing
