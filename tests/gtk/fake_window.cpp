// Stands in for the window program, speaking its side of the channel the way
// FAKE_WINDOW asks:
//   other-build  answers the hello as another build would
//   crash        answers the hello, then ends when asked for the window
//   hostile      makes a "window", then sends what no window program should:
//                unknown names, bodies of the wrong type (one name's twice),
//                an oversized packet,
//                keys it was never given, menu rows it was not given or that
//                cannot be chosen; then chooses the check row, presses the
//                one key it was given, chooses the last row, and says its
//                window has gone
//   close        makes a "window" and says at once that it has gone
//   hang         makes a "window", then stops answering anything
//   hang-later   makes a "window", answers the first ping, then stops answering
// Except when it hangs, it then reads until the launcher lets it go.
// Each message it reads is written, one name a line, to FAKE_WINDOW_LOG.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/window_protocol.h"

namespace wp = quillmere::platform::window_protocol;

namespace {

void send(const char* name, GVariant* body, uint32_t reply_to = 0) {
  (void)wp::send(wp::kChannelFd, wp::Message{0, reply_to, name, wp::Variant(body)});
}

// The next message; ends the program when the launcher has gone.
wp::Message next() {
  for (;;) {
    auto got = wp::receive(wp::kChannelFd);
    if (!got.ok()) std::exit(0);
    if (*got) {
      if (const char* log = std::getenv("FAKE_WINDOW_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
          std::fprintf(f, "%s\n", (*got)->name.c_str());
          std::fclose(f);
        }
      }
      return std::move(**got);
    }
    char byte;
    // Waits for the next packet without taking it.
    if (::recv(wp::kChannelFd, &byte, 1, MSG_PEEK) < 0) std::exit(0);
  }
}

}  // namespace

int main() {
  const std::string mode = std::getenv("FAKE_WINDOW") != nullptr ? std::getenv("FAKE_WINDOW") : "";
  wp::Message hello = next();
  send(wp::kReply,
       wp::encode(
           wp::Hello{wp::kVersion, mode == "other-build" ? "0.0.1+elsewhere" : wp::build_id()})
           .get(),
       hello.serial);
  wp::Message create = next();
  if (mode == "crash") std::abort();
  auto request = wp::decode<wp::CreateRequest>(create.body);
  send(wp::kReply, g_variant_new("(bs)", request.has_value(), ""), create.serial);
  if (mode == "hang-later") {
    wp::Message m = next();
    while (m.name != wp::Ping::kName) m = next();
    send(wp::kReply, g_variant_new("()"), m.serial);
  }
  if (mode == "hang" || mode == "hang-later") {
    for (;;) ::pause();
  }
  if (mode == "close") {
    send(wp::Destroyed::kName, g_variant_new("()"));
    for (;;) next();
  }
  if (mode != "hostile" || !request) return 0;

  uint32_t given = 0;
  bool has_key = false;
  for (const wp::WindowKey& k : request->keys) {
    given = k.id;
    has_key = true;
  }
  send("run-command", g_variant_new("(s)", "quit"));
  // The same wrong body twice: the launcher says so once.
  send(wp::Key::kName, g_variant_new("(s)", "quit"));
  send(wp::Key::kName, g_variant_new("(s)", "quit"));
  send(wp::Key::kName, g_variant_new("(u)", 4096u));
  send(wp::Key::kName, g_variant_new("(u)", 0u));  // the status line: no key of its own
  send(wp::Navigation::kName, g_variant_new("(i)", 7));
  const std::string big(wp::kMaxMessage + 16, 'x');
  (void)::send(wp::kChannelFd, big.data(), big.size(), MSG_NOSIGNAL);
  const char garbage[] = "\x01\x02not a message";
  (void)::send(wp::kChannelFd, garbage, sizeof garbage, MSG_NOSIGNAL);
  // Rows: a separator or one that is not enabled cannot be chosen, nor an id
  // the menu does not hold (an item outside it, or none at all).
  std::vector<uint32_t> rows;
  uint32_t check = 0, last = 0;
  for (const wp::MenuRow& row : request->menu) {
    rows.push_back(row.id);
    if (row.kind == wp::MenuRow::Separator || !row.enabled) {
      send(wp::Choose::kName, g_variant_new("(u)", row.id));
    }
    if (row.kind == wp::MenuRow::Check) check = row.id;
    last = row.id;
  }
  for (uint32_t id = 0; id < 16; ++id) {
    if (std::find(rows.begin(), rows.end(), id) == rows.end()) {
      send(wp::Choose::kName, g_variant_new("(u)", id));
    }
  }
  send(wp::Choose::kName, g_variant_new("(s)", "quit"));
  if (!rows.empty()) send(wp::Choose::kName, g_variant_new("(u)", check));
  if (has_key) send(wp::Key::kName, g_variant_new("(u)", given));
  if (!rows.empty()) send(wp::Choose::kName, g_variant_new("(u)", last));
  send(wp::Destroyed::kName, g_variant_new("()"));
  // Stays until the launcher lets it go, as a window program ending would.
  for (;;) next();
}
