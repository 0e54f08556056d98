#include "platform/port_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"

namespace quillmere::port_owner {

namespace {

// The kernel's tables of this network namespace's TCP sockets. Every row
// names the socket's owner, whoever that is, so another user's listener is
// seen as well as our own.
constexpr const char* kTcpTable = "/proc/net/tcp";
constexpr const char* kTcp6Table = "/proc/net/tcp6";
constexpr std::string_view kListening = "0A";

std::optional<uint32_t> parse_hex(std::string_view text) {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The table writes an address as the 32-bit words it holds in memory, each
// as a number in this machine's byte order: put back, they are the bytes.
template <size_t N>
bool parse_address(std::string_view hex, unsigned char (&bytes)[N]) {
  static_assert(N % 4 == 0);
  if (hex.size() != N * 2) return false;
  for (size_t word = 0; word < N / 4; ++word) {
    auto value = parse_hex(hex.substr(word * 8, 8));
    if (!value) return false;
    std::memcpy(bytes + word * 4, &*value, 4);
  }
  return true;
}

bool reaches_loopback_v4(const unsigned char (&bytes)[4]) {
  in_addr_t address;
  std::memcpy(&address, bytes, 4);
  const uint32_t host = ntohl(address);
  return host == INADDR_ANY || (host >> 24) == IN_LOOPBACKNET;
}

bool reaches_loopback_v6(const unsigned char (&bytes)[16]) {
  in6_addr address;
  std::memcpy(&address, bytes, 16);
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
  unsigned char v4[4];
  std::memcpy(v4, bytes + 12, 4);
  return reaches_loopback_v4(v4);
}

struct Verdict {
  bool found = false;
  bool foreign = false;
};

// Rows: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode …", the
// local address as ADDRESS:PORT in hexadecimal.
void read_table(const char* path, bool v6, uint16_t port, uid_t self, Verdict& verdict) {
  auto text = files::read_file(path);
  if (!text) return;
  std::string_view rest = *text;
  bool header = true;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (std::exchange(header, false)) continue;

    std::string_view fields[8];
    size_t count = 0;
    size_t at = 0;
    while (count < std::size(fields)) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      size_t stop = line.find(' ', at);
      fields[count++] = line.substr(at, stop - at);
      at = stop;
    }
    if (count < std::size(fields) || fields[3] != kListening) continue;
    std::string_view local = fields[1];
    size_t colon = local.find(':');
    if (colon == std::string_view::npos || parse_hex(local.substr(colon + 1)) != port) continue;
    std::string_view address = local.substr(0, colon);
    bool reaches = false;
    if (v6) {
      unsigned char bytes[16];
      reaches = parse_address(address, bytes) && reaches_loopback_v6(bytes);
    } else {
      unsigned char bytes[4];
      reaches = parse_address(address, bytes) && reaches_loopback_v4(bytes);
    }
    if (!reaches) continue;
    uid_t owner = 0;
    auto [p, error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), owner);
    verdict.found = true;
    if (error != std::errc() || p != fields[7].data() + fields[7].size() || owner != self) {
      verdict.foreign = true;
    }
  }
}

}  // namespace

bool listener_is_ours(uint16_t port) {
  Verdict verdict;
  const uid_t self = ::geteuid();
  read_table(kTcpTable, false, port, self, verdict);
  read_table(kTcp6Table, true, port, self, verdict);
  return verdict.found && !verdict.foreign;
}

}  // namespace quillmere::port_owner
