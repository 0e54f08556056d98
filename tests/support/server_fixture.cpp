#include "support/server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "main/config.h"
#include "main/server.h"
#include "platform/system_programs.h"

namespace quillmere::testing {

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServerFixture::ServerFixture(const std::string& mode) {
  namespace fs = std::filesystem;
  port = free_port();
  data = tmp / "data";
  images = tmp / "images";
  server_dir = tmp / "server";
  pids = tmp / "pids";
  fs::create_directories(server_dir + "/node/bin");
  fs::create_directories(server_dir + "/app");
  fs::create_directories(pids);
  fs::create_symlink(QUILLMERE_NODE, server_dir + "/node/bin/node");
  fs::copy_file(std::string(QUILLMERE_TEST_DIR) + "/fixtures/fake_server.mjs",
                server_dir + "/app/api_server_queue.mjs");
  env.set("HOME", tmp.path());
  env.set("QUILLMERE_DATA_DIR", data);
  env.set("QUILLMERE_SERVER_DIR", server_dir);
  env.set("QUILLMERE_PORT", std::to_string(port));
  env.set("FAKE_PID_DIR", pids);
  set_mode(mode);
  platform::set_system_programs({osascript.path(), open.path(), tmp / "plutil"});
  save_config(Config{images, std::nullopt, std::nullopt});
}

ServerFixture::~ServerFixture() {
  // Nothing a test launched outlives it.
  fx.records.server->quitting = true;
  stop_server(fx.app);
  for (pid_t pid : live_servers()) ::kill(pid, SIGKILL);
}

void ServerFixture::set_mode(const std::string& mode, int delay_ms) {
  env.set("FAKE_SERVER_MODE", mode);
  env.set("FAKE_DELAY_MS", std::to_string(delay_ms));
}

std::vector<pid_t> ServerFixture::live_servers() const {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator(pids)) {
    pid_t pid = std::stoi(entry.path().filename().string());
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) continue;
    if (stat[close_paren + 2] != 'Z') out.push_back(pid);
  }
  return out;
}

std::optional<ServerFixture::ChildSeen> ServerFixture::child() {
  std::lock_guard lock(fx.records.server->child_mutex);
  const auto& child = fx.records.server->child;
  if (!child) return std::nullopt;
  return ChildSeen{child->pid(), child->wait_status()};
}

}  // namespace quillmere::testing
