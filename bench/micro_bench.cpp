// Micro-benchmarks of the launcher's own hot paths: one probe of a running
// product server (the bundle's, on a free port) and the settings file's read
// and write, each in a private data folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "main/config.h"
#include "main/server.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;

// A port nobody holds right now, from the system.
uint16_t free_port() {
  // Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. A
  // failure at any step leaves the result 0.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

const Config kSettings{"/home/someone/Pictures/Made here", std::nullopt, "/usr/local/bin/h3"};

// Times one whole probe per iteration against the server that main started. A failed probe ends
// the run with an error, so its time is never reported as a result.
void BM_ProbeServer(benchmark::State& state) {
  for (auto _ : state) {
    if (!probe_server()) {
      state.SkipWithError("the product server did not answer");
      break;
    }
  }
}
BENCHMARK(BM_ProbeServer)->Unit(benchmark::kMicrosecond);

void BM_LoadConfig(benchmark::State& state) {
  // Written once outside the timed loop, so only reading is measured and the result doesn't depend
  // on BM_SaveConfig having run. After SkipWithError the loop body is not entered.
  if (!save_config(kSettings).ok()) state.SkipWithError("the settings could not be saved");
  for (auto _ : state) {
    Config c = load_config();
    benchmark::DoNotOptimize(c);
    if (!c.outputDir) {
      state.SkipWithError("the settings did not read back");
      break;
    }
  }
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

void BM_SaveConfig(benchmark::State& state) {
  for (auto _ : state) {
    if (!save_config(kSettings).ok()) {
      state.SkipWithError("the settings could not be saved");
      break;
    }
  }
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  char scratch_template[] = "/tmp/quillmere-micro-XXXXXX";
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  if (::mkdtemp(scratch_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch = scratch_template;
  // Both sides get the same number: this process through QUILLMERE_PORT, the server through PORT.
  // The environment is set before the first probe and before any settings are read or written.
  const uint16_t port = free_port();
  ::setenv("QUILLMERE_DATA_DIR", (scratch / "data").c_str(), 1);
  ::setenv("QUILLMERE_PORT", std::to_string(port).c_str(), 1);

  const std::string server = QUILLMERE_BENCH_SERVER_DIR;
  process::LaunchOptions launch;
  launch.program = server + "/node/bin/node";
  launch.args = {server + "/app/api_server_queue.mjs"};
  launch.env = {{"PORT", std::to_string(port)},
                {"QUILLMERE_DATA_DIR", scratch / "data"},
                {"QUILLMERE_OUTPUT_DIR", scratch / "images"}};
  // The server's request lines go to its own log, not between the results.
  fs::create_directories(scratch / "data");
  int log = ::open((scratch / "data/server.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  launch.stdout_fd = log;
  launch.stderr_fd = log;
  auto product_server = process::spawn(launch);
  if (log >= 0) ::close(log);
  if (!product_server.ok()) {
    std::fprintf(stderr, "couldn't start the product server: %s\n", product_server.error().c_str());
    return 1;
  }
  // Polls every 20 ms for up to 30 s, which keeps the server's start-up out of the figures. If the
  // time runs out the benchmarks still run, and BM_ProbeServer reports the missing answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!probe_server() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The server is stopped before its data and log folder is removed. A failed removal is ignored
  // and doesn't change the exit code.
  product_server->stop(kServerStop);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
