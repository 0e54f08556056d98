#include "platform/system_programs.h"

#include <unistd.h>

#include <mutex>
#include <optional>

namespace quillmere::platform {

namespace {

std::mutex table_mutex;
std::optional<SystemPrograms> table;

SystemPrograms bundle_programs() {
  std::string res = resource_dir();
  if (res.empty()) return {"/usr/bin/osascript", "/usr/bin/open", "/usr/bin/plutil"};
  return {res + "/bin/osascript", res + "/bin/open", res + "/bin/plutil"};
}

}  // namespace

SystemPrograms system_programs() {
  std::lock_guard lock(table_mutex);
  if (!table) table = bundle_programs();
  return *table;
}

void set_system_programs(SystemPrograms programs) {
  std::lock_guard lock(table_mutex);
  table = std::move(programs);
}

std::string executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string resource_dir() {
  std::string exe = executable_path();
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  return exe.substr(0, slash) + "/../Resources";
}

}  // namespace quillmere::platform
