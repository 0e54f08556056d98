#include <chrono>

#include "main/server.h"
#include "main/text.h"
#include "platform/net.h"
#include "platform/port_owner.h"

namespace quillmere {

namespace {

using std::chrono::milliseconds;

// A peer that keeps sending, or trickles, cannot hold the launch longer than
// the total, nor make the probe keep more than the cap.
constexpr net::ExchangeLimits kProbeLimits{
    .connect = milliseconds(400),
    .read = milliseconds(3000),
    .total = milliseconds(3500),
    .max_bytes = 1 << 20,
};

}  // namespace

bool probe_verdict(std::string_view response) {
  if (!text::is_valid_utf8(response)) return false;
  auto words = text::split_whitespace(response);
  if (words.size() < 2 || text::parse_u16(words[1]) != 200) return false;
  auto sep = response.find("\r\n\r\n");
  std::string_view body =
      sep == std::string_view::npos ? std::string_view() : response.substr(sep + 4);
  return body.find("Quillmere") != std::string_view::npos;
}

bool probe_server() {
  uint16_t port = server_port();
  std::string request =
      "GET /manifest.webmanifest HTTP/1.0\r\nHost: localhost:" + std::to_string(port) +
      "\r\nConnection: close\r\n\r\n";
  auto response = net::exchange(port, request, kProbeLimits);
  return response && probe_verdict(*response);
}

bool own_server_answers() {
  return port_owner::listener_is_ours(server_port()) && probe_server();
}

}  // namespace quillmere
