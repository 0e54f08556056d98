#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace quillmere::files {

std::optional<std::string> read_file(const std::string& path) {
  Fd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status create_dirs(const std::string& path) {
  // mkdir, making missing parents on ENOENT; an existing folder is fine.
  if (path.empty()) return {};
  // A NUL would cut the path short and make some other folder.
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    auto slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    if (slash != std::string::npos && slash > 0) {
      if (Status parent = create_dirs(path.substr(0, slash)); !parent.ok()) return parent;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  if (is_directory(path)) return {};
  return os_error(err);
}

namespace {

Status write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        retry_on_eintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) return os_error(errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status write_file(const std::string& path, const std::string& bytes) {
  Fd fd(retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (!fd.valid()) return os_error(errno);
  if (Status written = write_all(fd.get(), bytes); !written.ok()) return written;
  // A failed close can be the first report of a failed write.
  if (::close(fd.release()) != 0) return os_error(errno);
  return {};
}

Result<Fd> open_for_append(const std::string& path, bool create) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  Fd fd(retry_on_eintr([&] { return ::open(path.c_str(), flags, 0666); }));
  if (!fd.valid()) return Result<Fd>::failure(os_error(errno));
  return fd;
}

Status append_to_file(const std::string& path, const std::string& text) {
  auto fd = open_for_append(path, false);
  if (!fd.ok()) return fd.error();
  return write_all(fd->get(), text);
}

void rotate_if_larger(const std::string& path, const std::string& old_path, uint64_t limit) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) {
    ::rename(path.c_str(), old_path.c_str());
  }
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return {};
}

Result<std::vector<std::string>> read_dir(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Result<std::vector<std::string>>::failure(os_error(errno));
  for (;;) {
    // readdir tells an error from the end only through errno.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Result<std::vector<std::string>>::failure(os_error(errno));
  return names;
}

std::vector<std::string> list_dir(const std::string& dir) {
  auto names = read_dir(dir);
  return names.ok() ? std::move(*names) : std::vector<std::string>{};
}

namespace {

// Where a write to path lands: a symbolic link is followed to its target
// (which need not exist yet), so replacing the file keeps the link.
std::string write_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) return path;
    link.resize(static_cast<size_t>(n));
    if (link.empty() || link.front() != '/') {
      auto slash = path.rfind('/');
      link = slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    path = std::move(link);
  }
  return path;
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Temporary files of earlier saves whose process is gone (killed mid-save)
// are removed; those of a save still running elsewhere are left alone.
void remove_stale_temporaries(const std::string& target) {
  std::string folder = folder_of(target);
  auto slash = target.rfind('/');
  std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp-";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    pid_t pid = 0;
    bool digits = dash <= 7;  // pid_max is at most 4194304
    for (char c : rest.substr(0, dash)) {
      digits = digits && c >= '0' && c <= '9';
      if (digits) pid = pid * 10 + (c - '0');
    }
    if (!digits || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno == EPERM) continue;
    ::unlinkat(::dirfd(dir.get()), e->d_name, 0);
  }
}

}  // namespace

Status replace_file(const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  std::string target = write_target(path);
  remove_stale_temporaries(target);
  std::string tmp =
      target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int fd = retry_on_eintr(
      [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  if (fd < 0) return os_error(errno);
  Status written;
  // The file keeps the permission bits it had.
  struct stat old;
  if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
    written = os_error(errno);
  }
  if (written.ok()) written = write_all(fd, bytes);
  // The data must be on disk before the rename makes it the only copy.
  if (written.ok() && ::fsync(fd) != 0) written = os_error(errno);
  if (::close(fd) != 0 && written.ok()) written = os_error(errno);
  if (written.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) written = os_error(errno);
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return written;
  }
  // And the rename itself, so a crash right after cannot bring the old file back.
  int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return path;
  if (path.empty()) return cwd.get();
  std::string out = cwd.get();
  if (out.back() != '/') out += '/';
  return out + path;
}

namespace {

void sync_folder(const std::string& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

bool lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One entry of a folder move. Within a file system one rename; across file
// systems only a regular file can go: copied, put in place whole, then the
// original removed.
Status move_entry(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int code = errno;
  struct stat st;
  if (code != EXDEV || ::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return os_error(code);
  }
  auto bytes = read_file(from);
  if (!bytes) return os_error(errno);
  if (Status put = replace_file(to, *bytes); !put.ok()) return put;
  return remove_file(from);
}

}  // namespace

Status move_folder(const std::string& from, const std::string& to, std::string_view last,
                   const std::function<void()>& after_each) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return {};
  // A link to a folder (the folder kept on another disk, say) is followed:
  // the folder's entries move and the link stays where the user put it.
  const bool link = S_ISLNK(st.st_mode);
  if (link ? !is_directory(from) : !S_ISDIR(st.st_mode)) return {};
  if (Status made = create_dirs(folder_of(to)); !made.ok()) return made;
  if (!link && !lexists(to) && ::rename(from.c_str(), to.c_str()) == 0) {
    sync_folder(folder_of(to));
    if (after_each) after_each();
    return {};
  }
  if (Status made = create_dirs(to); !made.ok()) return made;

  auto listed = read_dir(from);
  if (!listed.ok()) return listed.error();
  std::vector<std::string>& names = *listed;
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return std::pair(a == last, a) < std::pair(b == last, b);
  });
  Status failed;
  bool kept = false;
  auto fail = [&](const std::string& name, const Status& why) {
    if (failed.ok()) failed = name + ": " + why.error();
  };
  for (const std::string& name : names) {
    std::string source = from + "/" + name;
    std::string target = to + "/" + name;
    if (lexists(target)) {
      // Left both times by a copy across file systems that ended before the
      // original was removed.
      auto a = read_file(source);
      if (a && a == read_file(target)) {
        if (Status removed = remove_file(source); !removed.ok()) fail(name, removed);
      } else {
        kept = true;
      }
      continue;
    }
    if (Status moved = move_entry(source, target); !moved.ok()) {
      fail(name, moved);
      continue;
    }
    sync_folder(to);
    if (after_each) after_each();
  }
  // Emptied, the folder goes; one holding copies kept on purpose stays.
  if (!link && ::rmdir(from.c_str()) != 0 && failed.ok() &&
      !(kept && (errno == ENOTEMPTY || errno == EEXIST))) {
    failed = os_error(errno);
  }
  return failed;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace quillmere::files
