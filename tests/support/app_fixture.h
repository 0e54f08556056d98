// An application on the in-memory shell: the records, a status item and a
// login item, and a way to run worker code while this thread plays the main
// thread.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/app.h"
#include "platform/memory/memory_shell.h"

namespace quillmere::testing {

// A new object that lives as long as the test process: detached threads the
// program starts (a watcher, an alert, the startup worker) may still hold it
// after the test that made it; they see `quitting` and a closed loop, and end.
template <class T>
T& kept_alive() {
  // Reachable from a global, so leak checkers do not count it.
  static auto* kept = new std::vector<std::shared_ptr<T>>();
  static std::mutex mutex;
  auto object = std::make_shared<T>();
  std::lock_guard lock(mutex);
  kept->push_back(object);
  return *object;
}

struct AppFixture {
  AppFixture();
  ~AppFixture();

  // Both kept_alive.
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
