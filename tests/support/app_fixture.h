// An application on the in-memory shell: the records, a status item and a
// login item, and a way to run worker code while this thread plays the main
// thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <source_location>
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

  // What the app shows now, for a wait that failed to say what it saw: the
  // status line, the windows, any exit request, and what the owner adds.
  std::string describe() const;
  std::function<std::string()> describe_more;

  // Plays the main thread until pred() holds. A time-out fails with what the
  // app showed at that moment.
  ::testing::AssertionResult wait_until(const std::function<bool()>& pred,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Plays the main thread until the work behind `future` is done, and gives
  // its result. Work that overruns the limit fails the test there and then;
  // the work is released (quitting, loop closed) and, if it still does not
  // end, the test process ends rather than hang until the suite's time-out.
  // The failure names the line of the caller.
  template <class T>
  T finish(std::future<T>& future, std::chrono::milliseconds limit = std::chrono::seconds(60),
           std::source_location caller = std::source_location::current()) {
    auto ready = [&] {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (auto done = wait_until(ready, limit); !done) {
      ADD_FAILURE_AT(caller.file_name(), static_cast<int>(caller.line()))
          << "work on another thread did not finish: " << done.message();
      release_or_end(ready);
    }
    return future.get();
  }

  // Runs fn on a new thread and plays the main thread until it returns.
  template <class F>
  auto on_worker(F fn, std::chrono::milliseconds limit = std::chrono::seconds(60),
                 std::source_location caller = std::source_location::current()) {
    auto future = std::async(std::launch::async, std::move(fn));
    return finish(future, limit, caller);
  }

 private:
  void release_or_end(const std::function<bool()>& done);
};

}  // namespace quillmere::testing
