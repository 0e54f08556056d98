// Test fixtures: a private temporary folder and environment changes that are
// undone at the end of the test.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// The children of `parent` whose name begins with `name` (the kernel keeps 15
// characters of it), not yet ended, by process id, from /proc.
std::vector<pid_t> children(pid_t parent, const std::string& name);

}  // namespace quillmere::testing
