// Waiting for programs that are started and not waited for: they record their
// call a little after they were started.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_program.h"

namespace quillmere::testing {

using Calls = std::vector<std::vector<std::string>>;

// The calls once at least n have been recorded in full (or whatever is there
// after ten seconds). Every call watched this way has an argument.
inline Calls wait_for_calls(const FakeProgram& fake, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Calls calls = fake.calls();
    bool complete = calls.size() >= n && std::none_of(calls.begin(), calls.end(),
                                                      [](const auto& c) { return c.empty(); });
    if (complete || std::chrono::steady_clock::now() >= deadline) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The calls after n have arrived and a short grace for any that should not
// have been started, so a test can tell that nothing more came.
inline Calls settled_calls(const FakeProgram& fake, size_t n) {
  wait_for_calls(fake, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return fake.calls();
}

}  // namespace quillmere::testing
