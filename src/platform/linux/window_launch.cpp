#include "platform/linux/window_launch.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/os_error.h"

namespace quillmere::platform {
namespace {

namespace wp = window_protocol;
using namespace std::chrono_literals;

// The window program answers its hello as soon as it runs; making the window
// takes GTK's and WebKit's start, which a loaded machine can slow a lot.
constexpr auto kHelloBound = 10s;
constexpr auto kCreateBound = 30s;

// The first web context makes WebKit look for an EGL display for a GPU
// renderer the window never uses (its page is not composited): Mesa's
// llvmpipe would stay mapped in the window program, about 9 MiB of private
// dirty pages. Offered no vendor, libglvnd loads no driver; the window
// program reads the list before its first thread and leaves it out of its
// web view's processes, which need their EGL.
constexpr char kNoEglVendor[] = "/dev/null/no-vendor.json";

// Asks and waits up to the bound for the answer; whatever else comes
// meanwhile is kept, in order, for the loop.
template <class M>
Result<wp::Message> ask_and_wait(LaunchedWindow& w, const M& question,
                                 std::chrono::steady_clock::duration bound) {
  using R = Result<wp::Message>;
  const uint32_t serial = w.next_serial++;
  if (!wp::send(w.channel.get(), wp::message(question, serial)).ok()) {
    return R::failure("it ended without answering");
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (;;) {
      auto got = wp::receive(w.channel.get());
      if (!got.ok()) return R::failure("it ended without answering");
      if (!*got) break;
      wp::Message& m = **got;
      if (m.name == wp::kReply && m.reply_to == serial) return std::move(m);
      w.backlog.push_back(std::move(m));
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return R::failure("it did not answer in time");
    pollfd p{w.channel.get(), POLLIN, 0};
    retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); });
  }
}

}  // namespace

Result<LaunchedWindow> launch_window_program(const std::string& path,
                                             const wp::CreateRequest& request) {
  using R = Result<LaunchedWindow>;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return R::failure("couldn't make the window's channel: " + files::os_error(errno));
  }
  LaunchedWindow w;
  w.channel = Fd(pair[0]);
  Fd theirs(pair[1]);
  // Never already the number it gets in the window program.
  if (theirs.get() <= wp::kChannelFd) {
    theirs = Fd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, wp::kChannelFd + 1));
    if (!theirs.valid()) {
      return R::failure("couldn't make the window's channel: " + files::os_error(errno));
    }
  }
  // As every launch: standard input on the null device, and nothing above 2
  // but the channel.
  process::LaunchOptions launch;
  launch.program = path;
  launch.fds = {{theirs.get(), wp::kChannelFd}};
  if (g_getenv(wp::kEglVendorsVariable) == nullptr) {
    launch.env.emplace_back(wp::kEglVendorsVariable, kNoEglVendor);
  }
  auto child = process::spawn(launch);
  if (!child.ok()) {
    return R::failure("couldn't start the window program " + path + ": " + child.error());
  }
  theirs.reset();
  w.child = std::move(*child);
  // Until it is known to be this build's, a window program is stopped on
  // any failure here.
  auto refuse = [&](const std::string& why) {
    w.channel.reset();
    w.child.stop(kWindowStop);
    return R::failure(why);
  };

  auto greeting = ask_and_wait(w, wp::Hello{wp::kVersion, wp::build_id()}, kHelloBound);
  const wp::Hello peer =
      greeting.ok() ? wp::decode<wp::Hello>(greeting->body).value_or(wp::Hello{}) : wp::Hello{};
  if (!greeting.ok() || peer.version != wp::kVersion || peer.build != wp::build_id()) {
    const std::string why = greeting.ok() ? "it is from another build (" + peer.build +
                                                ", this is " + wp::build_id() + ")"
                                          : greeting.error();
    // Said once, here: the caller opens the page elsewhere without a word.
    std::fprintf(stderr, "Quillmere: the window program %s was refused: %s\n", path.c_str(),
                 why.c_str());
    return refuse("the window program was refused: " + why);
  }

  auto created = ask_and_wait(w, request, kCreateBound);
  if (!created.ok()) return refuse("the window program failed: " + created.error());
  const wp::Created made = wp::decode<wp::Created>(created->body).value_or(wp::Created{});
  if (!made.ok) {
    return refuse(!made.error.empty() ? made.error : "the window program made no window");
  }
  return w;
}

}  // namespace quillmere::platform
