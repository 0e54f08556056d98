/*
 * Prepares the surroundings of a test and puts them back. A temporary folder lasts as long as its
 * object, while environment changes are noted at first touch so that destruction can restore what
 * was there. The free functions handle whole files and search /proc, where the file reader also
 * fetches the stat entries.
 */
#include "support/test_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights come back first, as a folder a test has locked could not be emptied.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void ScopedEnv::remember(const std::string& name) {
  for (const auto& s : saved_) {
    // The first value wins: after two calls to set, the entry still holds what preceded both.
    if (s.first == name) return;
  }
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as empty text.
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<pid_t> children(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string id = it->path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid …"; a process may end while it is read.
    const std::string stat = read_text(it->path() / "stat");
    const auto open = stat.find('(');
    // The name may contain parentheses itself: in "12 (a) b) S 7" it is "a) b", with state S and
    // parent 7.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    pid_t up = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &up) != 2) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    // The recorded name has to be a prefix of `name`, so "quillmere-helper" is found as
    // "quillmere-helpe".
    if (up == parent && state != 'Z' && name.compare(0, comm.size(), comm) == 0) {
      found.push_back(std::stoi(id));
    }
  }
  return found;
}

}  // namespace quillmere::testing
