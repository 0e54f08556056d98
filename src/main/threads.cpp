/*
 * Runs a callable on a thread nobody joins, turning the std::system_error of a failed creation
 * into a Status.
 */
#include "main/threads.h"

#include <system_error>
#include <thread>

#include "platform/files.h"

namespace quillmere {

Status start_detached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return {};
  } catch (const std::system_error& e) {
    return files::os_error(e.code().value());
  }
}

}  // namespace quillmere
