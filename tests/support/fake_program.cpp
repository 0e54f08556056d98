#include "support/fake_program.h"

#include <sys/stat.h>

#include <filesystem>

#include "support/test_env.h"

namespace quillmere::testing {

namespace {

// NUL-separated fields, as a run writes them.
std::vector<std::string> fields(const std::string& raw) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Every file `prefix`.N, in order, as fields.
std::vector<std::vector<std::string>> numbered(const std::string& prefix) {
  std::vector<std::vector<std::string>> out;
  for (int n = 0;; ++n) {
    std::string file = prefix + std::to_string(n);
    if (!std::filesystem::exists(file)) break;
    out.push_back(fields(read_text(file)));
  }
  return out;
}

}  // namespace

FakeProgram::FakeProgram(const std::string& dir, const std::string& name,
                         const std::vector<std::string>& env_names)
    : dir_(dir + "/" + name + ".d"), path_(dir + "/" + name) {
  std::filesystem::create_directories(dir_);
  std::string env_line;
  for (const auto& n : env_names) env_line += " \"${" + n + "-}\"";
  if (!env_line.empty()) env_line = "printf '%s\\0'" + env_line + " > \"$d/env.$n\"\n";
  // Runs are numbered under a lock; run N writes call.N (NUL-separated
  // arguments) and answers from out.N and status.N.
  write_text(
      path_,
      "#!/bin/bash\n"
      "d='" +
          dir_ +
          "'\n"
          "exec 9>>\"$d/lock\"; flock 9\n"
          "n=$(cat \"$d/count\" 2>/dev/null || echo 0); echo $((n+1)) > \"$d/count\"\n"
          "exec 9>&-\n" +
          // The environment first: a reader waits for the call, renamed into
          // place, so it never sees one half written.
          env_line +
          "printf '%s\\0' \"$@\" > \"$d/.call.$n\"; mv \"$d/.call.$n\" \"$d/call.$n\"\n"
          "if [ -f \"$d/status.$n\" ]; then cat \"$d/out.$n\"; exit $(cat \"$d/status.$n\"); fi\n"
          "exit 0\n");
  ::chmod(path_.c_str(), 0755);
}

void FakeProgram::answer(int status, const std::string& out) {
  write_text(dir_ + "/out." + std::to_string(queued_), out);
  write_text(dir_ + "/status." + std::to_string(queued_), std::to_string(status));
  ++queued_;
}

std::vector<std::vector<std::string>> FakeProgram::calls() const {
  return numbered(dir_ + "/call.");
}

std::vector<std::vector<std::string>> FakeProgram::envs() const {
  return numbered(dir_ + "/env.");
}

}  // namespace quillmere::testing
