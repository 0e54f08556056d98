/*
 * Reads the environment afresh on each call and builds paths as plain text, without looking at the
 * disk; the two XDG home lookups share one helper that falls back to a folder under the home
 * folder.
 */
#include "main/env_paths.h"

#include <algorithm>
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

namespace {

// A relative value is ignored, as the rules say: it would depend on the
// working folder.
std::string xdg_home(const char* variable, std::string_view fallback) {
  auto value = env_var(variable);
  // An empty value fails the test for a leading "/" too, so it gets the fallback like an unset
  // one.
  return value && value->starts_with('/') ? *value : join_path(home_dir(), fallback);
}

}  // namespace

std::string xdg_data_home() {
  return xdg_home("XDG_DATA_HOME", ".local/share");
}

std::string xdg_config_home() {
  return xdg_home("XDG_CONFIG_HOME", ".config");
}

std::vector<std::string> xdg_data_dirs() {
  auto value = env_var("XDG_DATA_DIRS");
  std::string list = value && !value->empty() ? *value : "/usr/local/share/:/usr/share/";
  std::vector<std::string> dirs;
  // Runs once more when start equals the size, so a trailing ":" gives an empty last entry,
  // dropped like any relative one: "/a::b:/c" yields "/a" and "/c".
  for (size_t start = 0; start <= list.size();) {
    size_t colon = std::min(list.find(':', start), list.size());
    std::string dir = list.substr(start, colon - start);
    if (dir.starts_with('/')) dirs.push_back(std::move(dir));
    start = colon + 1;
  }
  return dirs;
}

}  // namespace quillmere
