#include "main/env_paths.h"

#include <cstdlib>

namespace quillmere {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string home_dir() {
  return env_var("HOME").value_or("/tmp");
}

}  // namespace quillmere
