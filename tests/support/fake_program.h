// A recording stand-in for a system program: every run's argument vector is
// kept, and each run answers with the next queued exit status and output.
#pragma once

#include <string>
#include <vector>

namespace quillmere::testing {

class FakeProgram {
 public:
  // Makes an executable script `name` in `dir`. Each run also notes the
  // values of the environment variables named in `env_names` (empty when unset).
  FakeProgram(const std::string& dir, const std::string& name,
              const std::vector<std::string>& env_names = {});
  const std::string& path() const { return path_; }
  // The next run prints `out` and exits with `status`; with nothing queued a
  // run prints nothing and exits 0.
  void answer(int status, const std::string& out = "");
  // The arguments (after the program name) of every run so far.
  std::vector<std::vector<std::string>> calls() const;
  // The values of env_names in every run so far, in the same order.
  std::vector<std::vector<std::string>> envs() const;

 private:
  std::string dir_;
  std::string path_;
  int queued_ = 0;
};

}  // namespace quillmere::testing
