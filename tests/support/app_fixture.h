// An application on the in-memory shell: the records, a status item and a
// login item, and a way to run worker code while this thread plays the main
// thread.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "main/app.h"
#include "platform/memory/memory_shell.h"

namespace quillmere::testing {

struct AppFixture {
  AppFixture();
  ~AppFixture();

  // Kept for the whole test process: detached threads the program starts (a
  // watcher, an alert) may still hold them after the test; they see
  // `quitting` and a closed loop, and end.
  platform::MemoryShell& shell;
  Records& records;
  App app;

  std::string status_text() const;

  // Runs fn on a new thread and plays the main thread until it returns.
  template <class F>
  auto on_worker(F fn, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = std::async(std::launch::async, std::move(fn));
    shell.run_until(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        limit);
    return future.get();
  }
};

}  // namespace quillmere::testing
