// Runs a stand-in program to its end and gives its exit status and output.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace quillmere::testing {

struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

inline ToolRun run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto r = process::run_captured(program, args);
  EXPECT_TRUE(r.ok()) << program << ": " << (r.ok() ? "" : r.error());
  if (!r.ok()) return {};
  return {WIFEXITED(r->wait_status) ? WEXITSTATUS(r->wait_status) : -1, r->out, r->err};
}

}  // namespace quillmere::testing
