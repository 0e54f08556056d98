#include "main/threads.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace quillmere {

bool try_start_detached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void start_detached(std::function<void()> fn) {
  if (!try_start_detached(std::move(fn))) {
    std::fputs("Quillmere couldn't start a thread\n", stderr);
    std::abort();
  }
}

}  // namespace quillmere
