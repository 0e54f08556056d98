#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quillmere::files {

std::string os_error(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status create_dirs(const std::string& path) {
  // mkdir, making missing parents on ENOENT; an existing folder is fine.
  if (path.empty()) return std::nullopt;
  // A NUL would cut the path short and make some other folder.
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
  int err = errno;
  if (err == ENOENT) {
    auto slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    if (slash != std::string::npos && slash > 0) {
      if (Status parent = create_dirs(path.substr(0, slash))) return parent;
      if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
      err = errno;
    }
  }
  if (is_directory(path)) return std::nullopt;
  return os_error(err);
}

namespace {

Status write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

Status replace_file(const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  std::string tmp =
      path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  Status err = write_all(fd, bytes);
  // The data must be on disk before the rename makes it the only copy.
  if (!err && ::fsync(fd) != 0) err = os_error(errno);
  if (::close(fd) != 0 && !err) err = os_error(errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = os_error(errno);
  if (err) ::unlink(tmp.c_str());
  return err;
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
