// plutil stand-in: `plutil -extract KEYPATH raw -o - FILE` for XML and binary
// property lists. Prints a string value followed by a line feed, as the real
// tool does; anything it cannot give raw is an error with status 1.
#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kStatusFailed = 1;

int fail(const std::string& message) {
  std::fprintf(stderr, "plutil: %s\n", message.c_str());
  return kStatusFailed;
}

// Returns the whole file, or nullopt with `error` set to the path and the system's reason. An
// empty file is a success with an empty string, so the parser has to turn it down.
std::optional<std::string> read_file(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string data;
  int read_errno = fd < 0 ? errno : 0;
  char buf[65536];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    // Kept at once, because the close below may overwrite errno.
    if (n < 0) read_errno = errno;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  if (read_errno != 0) {
    error = path + ": " + std::strerror(read_errno);
    return std::nullopt;
  }
  return data;
}

// A key path is keys separated by "."; inside an array a part is an index.
plist_t find(plist_t node, const std::string& keypath) {
  std::size_t start = 0;
  while (node != nullptr) {
    std::size_t dot = keypath.find('.', start);
    // With "a.0.b" the parts are "a" (start 0, dot 1), "0" (start 2, dot 3) and "b" (start 4, no
    // dot, so npos takes the rest). A key that itself contains a dot cannot be reached.
    std::string part = keypath.substr(start, dot == std::string::npos ? dot : dot - start);
    plist_type type = plist_get_node_type(node);
    if (type == PLIST_DICT) {
      node = plist_dict_get_item(node, part.c_str());
    } else if (type == PLIST_ARRAY) {
      uint32_t index = 0;
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
      // The whole part must be digits that fit 32 bits: "1x" stops early, while "-1" and an empty
      // part do not parse.
      bool whole = ec == std::errc() && end == part.data() + part.size();
      node =
          whole && index < plist_array_get_size(node) ? plist_array_get_item(node, index) : nullptr;
    } else {
      // A scalar has no children, so a path that goes on past one finds nothing.
      node = nullptr;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return node;
}

int extract(const std::string& keypath, const std::string& path) {
  std::string error;
  auto data = read_file(path, error);
  if (!data) return fail(error);
  // The parser takes a 32-bit length; the cast below would otherwise cut it short.
  if (data->size() > UINT32_MAX) return fail(path + ": the file is too large");

  plist_t root = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
  if (root == nullptr) return fail(path + ": not a property list");

  int status = 0;
  // The node still belongs to `root`, so only the root is freed, after the text is written.
  plist_t node = find(root, keypath);
  if (node == nullptr) {
    status = fail("No value at that key path: " + keypath);
  } else if (plist_get_node_type(node) != PLIST_STRING) {
    status = fail("The value at " + keypath + " is not a string and cannot be printed raw");
  } else {
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    // Written by length, so a NUL inside the string does not end it.
    std::fwrite(text, 1, length, stdout);
    std::fputc('\n', stdout);
    if (std::fflush(stdout) != 0) status = kStatusFailed;
  }
  plist_free(root);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 6 || args[0] != "-extract" || args[2] != "raw" || args[3] != "-o" ||
      args[4] != "-") {
    return fail("usage: plutil -extract KEYPATH raw -o - FILE");
  }
  return extract(args[1], args[5]);
}
