/*
 * Starts a headless compositor or an X window manager as a child process and learns how windows
 * are sized and placed by parsing text that other programs write. On the Wayland side the
 * constructor launches the compositor with its protocol logged to a private folder, and the
 * reading methods parse that log from its start on each call, so settle() belongs before them when
 * the latest requests matter. On the X side, xprop and xwininfo are run for each question and
 * numbers are picked out of their output. Both constructors report failure only through ready(),
 * and both destructors end the child.
 */
#include "window/screens.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kWeston[] = "/usr/bin/weston";
// Serves both as the name passed to --socket and as the file the constructor waits for, so the two
// cannot drift apart.
constexpr char kSocket[] = "wayland-fit";

// The predicate is tried once more after the deadline, so it runs at least once even with a limit
// of zero. Time spent inside the predicate can carry the wait past the limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Nullopt stands both for a program that could not be run and for one that did not exit
// successfully; callers treat the two alike.
std::optional<std::string> output_of(const std::string& program,
                                     const std::vector<std::string>& args) {
  process::RunOptions limit;
  limit.time_limit = 10s;
  auto r = process::run_captured(program, args, limit);
  if (!r.ok() || !process::exited_ok(r->wait_status)) return std::nullopt;
  return r->out;
}

// The numbers after "NAME(CARDINAL) = " in xprop's output; empty when the
// property is not there.
std::vector<int> cardinals(const std::string& xprop, const std::string& name) {
  std::vector<int> values;
  std::istringstream lines(xprop);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 matches only at the start of the line. "_NET_FRAME_EXTENTS(CARDINAL) =
    // 0, 0, 37, 0" gives {0, 0, 37, 0}; stoi skips the space before each number.
    if (line.rfind(name + "(CARDINAL) = ", 0) != 0) continue;
    std::istringstream in(line.substr(line.find('=') + 1));
    for (std::string v; std::getline(in, v, ',');) values.push_back(std::stoi(v));
  }
  return values;
}

// "  Width: 1096" from xwininfo; nullopt when missing.
std::optional<int> xwininfo_field(const std::string& info, const std::string& field) {
  const auto at = info.find(field + ":");
  if (at == std::string::npos) return std::nullopt;
  // Skips the name and its colon; stoi skips the blanks and stops at the end of the number.
  return std::stoi(info.substr(at + field.size() + 1));
}

// Does nothing for a child that was never launched, so destructors may call it after a failed
// constructor. Otherwise the child gets five seconds to end by itself before it is killed.
void stop(process::Child& child) {
  if (child.pid() <= 0) return;
  child.stop(std::array{process::StopStep{process::StopSignal::Terminate, 5000ms},
                        process::StopStep{process::StopSignal::Kill, process::kUntilEnded}});
}

}  // namespace

Weston::Weston(int width, int height) {
  if (!installed()) return;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  process::LaunchOptions o;
  o.program = kWeston;
  // The proto scope is what puts client requests in the log; without it the methods that parse the
  // log would find nothing. The / binds tighter than the +, so the path is joined before "--log="
  // is put in front.
  o.args = {"--backend=headless-backend.so", "--width=" + std::to_string(width),
            "--height=" + std::to_string(height), std::string("--socket=") + kSocket, "--no-config",
            // Never idle: an idle output is not repainted, and a client that
            // waits for its frame to be shown stops there.
            "--idle-time=0", "--log=" + dir_ / "weston.log", "--logger-scopes=log,proto"};
  // Weston creates its socket in this directory, which is why the path in display_ is built from
  // the same folder.
  o.env = {{"XDG_RUNTIME_DIR", dir_.path()}};
  o.stdout_fd = null_fd;
  o.stderr_fd = null_fd;
  auto child = process::spawn(o);
  ::close(null_fd);
  if (!child.ok()) return;
  child_ = std::move(*child);
  display_ = dir_ / kSocket;
  // Listening once its socket is there; it takes clients from then on.
  struct stat st;
  // An early exit of the child also ends the wait, so a failed start does not cost the full 20
  // seconds. The second exited() check then tells that case from a socket that appeared.
  ready_ = eventually([&] { return child_.exited() || ::stat(display_.c_str(), &st) == 0; }, 20s) &&
           !child_.exited();
}

Weston::~Weston() {
  stop(child_);
}

bool Weston::installed() {
  return ::access(kWeston, X_OK) == 0;
}

std::vector<WaylandWindow> Weston::windows() const {
  // Object ids are each client's own: keyed by client and id.
  static const std::regex toplevel(
      R"(client (\S+) rq xdg_surface@(\d+)\.get_toplevel\(new id xdg_toplevel@(\d+)\))");
  // The re delimiter is needed because the pattern itself contains )" which would end a plain raw
  // string.
  static const std::regex title(R"re(client (\S+) rq xdg_toplevel@(\d+)\.set_title\("(.*)"\))re");
  static const std::regex geometry(
      R"(client (\S+) rq xdg_surface@(\d+)\.set_window_geometry\(-?\d+, -?\d+, (\d+), (\d+)\))");
  std::map<std::string, std::string> toplevel_of;  // surface -> its toplevel
  std::map<std::string, std::string> titles;       // toplevel -> title
  std::vector<WaylandWindow> seen;
  std::istringstream lines(read_text(dir_ / "weston.log"));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, toplevel)) {
      // Links a surface to its toplevel, as geometry is set on the first and the title on the
      // second. With client A, surface 20 and toplevel 21, "A20" maps to "A21"; a later geometry
      // on surface 20 then looks up the title under "A21". A reused id overwrites the older link.
      toplevel_of[m[1].str() + m[2].str()] = m[1].str() + m[3].str();
    } else if (std::regex_search(line, m, title)) {
      titles[m[1].str() + m[2].str()] = m[3];
    } else if (std::regex_search(line, m, geometry)) {
      auto it = toplevel_of.find(m[1].str() + m[2].str());
      if (it == toplevel_of.end()) continue;  // a popup's
      // Takes the title known at this point in the log: a geometry set before the title gets an
      // empty one, and a later title does not change entries already added.
      seen.push_back({titles[it->second], std::stoi(m[3]), std::stoi(m[4])});
    }
  }
  return seen;
}

std::vector<std::string> Weston::app_ids() const {
  // Needs no client or object id, because each match is reported by itself and not joined with
  // another line.
  static const std::regex app_id(R"re(rq xdg_toplevel@\d+\.set_app_id\("(.*)"\))re");
  std::vector<std::string> seen;
  std::istringstream lines(read_text(dir_ / "weston.log"));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, app_id)) seen.push_back(m[1]);
  }
  return seen;
}

std::vector<std::string> Weston::maximized() const {
  static const std::regex title(R"re(client (\S+) rq xdg_toplevel@(\d+)\.set_title\("(.*)"\))re");
  static const std::regex maximize(R"(client (\S+) rq xdg_toplevel@(\d+)\.set_maximized\(\))");
  std::map<std::string, std::string> titles;  // toplevel -> title
  std::vector<std::string> seen;
  std::istringstream lines(read_text(dir_ / "weston.log"));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, title)) {
      titles[m[1].str() + m[2].str()] = m[3];
    } else if (std::regex_search(line, m, maximize)) {
      // As in windows(), the title is the one set before the request, or empty if there was none
      // yet.
      seen.push_back(titles[m[1].str() + m[2].str()]);
    }
  }
  return seen;
}

void Weston::settle() const {
  off_t size = -1;
  eventually(
      [&] {
        struct stat st;
        const off_t now = ::stat((dir_ / "weston.log").c_str(), &st) == 0 ? st.st_size : -1;
        // Two equal sizes in a row, at least 200ms apart, count as settled. The first sample is
        // compared with -1 and so cannot match an existing log; a log that cannot be read also
        // gives -1 and ends the wait at once. After five seconds it returns even if the log still
        // grows.
        const bool still = now == size;
        size = now;
        std::this_thread::sleep_for(200ms);
        return still;
      },
      5s);
}

WindowManager::WindowManager() {
  // Seen once on a loaded machine: the window manager could not open the
  // fresh display and ended at once. It is started again rather than waited
  // for until the time limit.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    process::LaunchOptions o;
    o.program = "/usr/bin/metacity";
    o.args = {"--sm-disable"};
    auto child = process::spawn(o);
    if (!child.ok()) return;
    child_ = std::move(*child);
    // Running once it names its check window on the root window.
    bool ended = false;
    // The predicate turns true for a manager that has announced itself and for one that has ended;
    // the check of ended after the wait keeps the second from counting as ready.
    ready_ = eventually(
                 [&] {
                   ended = child_.exited();
                   auto out = output_of("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
                   return ended || (out && out->find("window id #") != std::string::npos);
                 },
                 30s) &&
             !ended;
    // Leaves the loop both when ready and when the time limit ran out with the process still
    // alive. Only a process that ended is started again.
    if (!ended) break;
    std::this_thread::sleep_for(300ms);
  }
}

WindowManager::~WindowManager() {
  if (child_.pid() <= 0) return;
  // The manager must be gone before its properties are removed, or it could set them again.
  // Without _NET_WORKAREA, x_work_area() falls back to the size of the root window.
  stop(child_);
  // Gone from the root window, so later tests see an unmanaged display.
  output_of("/usr/bin/xprop", {"-root", "-remove", "_NET_SUPPORTING_WM_CHECK"});
  output_of("/usr/bin/xprop", {"-root", "-remove", "_NET_WORKAREA"});
}

std::optional<WindowRect> x_window_extent(const std::string& id) {
  auto info = output_of("/usr/bin/xwininfo", {"-id", id});
  auto props = output_of("/usr/bin/xprop", {"-id", id, "_NET_FRAME_EXTENTS", "_GTK_FRAME_EXTENTS"});
  if (!info || !props) return std::nullopt;
  auto x = xwininfo_field(*info, "Absolute upper-left X");
  auto y = xwininfo_field(*info, "Absolute upper-left Y");
  auto width = xwininfo_field(*info, "Width");
  auto height = xwininfo_field(*info, "Height");
  if (!x || !y || !width || !height) return std::nullopt;
  // Both are left, right, top, bottom: the window manager's frame outside the
  // window, GTK's shadow inside it.
  std::vector<int> frame = cardinals(*props, "_NET_FRAME_EXTENTS");
  std::vector<int> shadow = cardinals(*props, "_GTK_FRAME_EXTENTS");
  // A property that is missing gives an empty list, which becomes four zeros and drops out of the
  // sums.
  frame.resize(4, 0);
  shadow.resize(4, 0);
  // A window at 100,137 of 800x600 with a frame of {0, 0, 37, 0} and no shadow covers 800x637 at
  // 100,100. Without a frame but with a shadow of {26, 26, 23, 29}, the same window covers 748x548
  // at 126,160.
  return WindowRect{*x - frame[0] + shadow[0], *y - frame[2] + shadow[2],
                    *width + frame[0] + frame[1] - shadow[0] - shadow[1],
                    *height + frame[2] + frame[3] - shadow[2] - shadow[3]};
}

std::optional<WindowRect> x_work_area() {
  auto props = output_of("/usr/bin/xprop", {"-root", "_NET_WORKAREA"});
  if (!props) return std::nullopt;
  const std::vector<int> area = cardinals(*props, "_NET_WORKAREA");
  // The property holds x, y, width and height for each desktop in turn; the first four belong to
  // the first desktop.
  if (area.size() >= 4) return WindowRect{area[0], area[1], area[2], area[3]};
  auto root = output_of("/usr/bin/xwininfo", {"-root"});
  auto width = root ? xwininfo_field(*root, "Width") : std::nullopt;
  auto height = root ? xwininfo_field(*root, "Height") : std::nullopt;
  if (!width || !height) return std::nullopt;
  return WindowRect{0, 0, *width, *height};
}

// Touching edges count as inside, so a rectangle is within itself: x 100 with width 800 fits an
// outer right edge of 900.
bool within(const WindowRect& inner, const WindowRect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::string text_of(const WindowRect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + " at " + std::to_string(r.x) +
         "," + std::to_string(r.y);
}

}  // namespace quillmere::testing
