/*
 * Builds the argument list for each use of the system's open program and passes it to start_open,
 * the one place that starts it and reports a failed start.
 */
#include "main/open_program.h"

#include <cstdio>
#include <vector>

#include "platform/process.h"
#include "platform/system_programs.h"

namespace quillmere {

namespace {

Status start_open(const std::vector<std::string>& args) {
  Status started = process::spawn_detached(platform::system_programs().open, args);
  if (!started.ok())
    std::fprintf(stderr, "Quillmere couldn't start open: %s\n", started.error().c_str());
  return started;
}

}  // namespace

Status open_in_default_app(const std::string& text) {
  return start_open({text});
}

Status open_application(const std::string& path) {
  return start_open({path});
}

Status open_with_application(std::string_view name, const std::string& text) {
  // The name must directly follow -a; the text comes last, as the thing to open.
  return start_open({"-a", std::string(name), text});
}

Status reveal_in_file_manager(const std::string& path) {
  return start_open({"-R", path});
}

}  // namespace quillmere
