#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "main/config.h"
#include "main/env_paths.h"
#include "main/server.h"
#include "main/status_line.h"
#include "main/text.h"
#include "main/threads.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system_programs.h"

namespace quillmere {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kPortCheckLimit{300};
constexpr milliseconds kWaitPass{250};
constexpr std::chrono::seconds kWaitLimit{30};
constexpr uint64_t kRotateAbove = 5'000'000;
// Where the server finds the descriptor that tells it this program has gone.
constexpr int kParentWatchFd = 3;
// Where the server writes a line for each change of a job's state.
constexpr int kJobEventsFd = 4;

void set_status(const App& app, ServerStatus status) {
  write_status(app.server(), status);
  update_status_line(app);
}

// Puts a freshly started process into `child`, or stops it at once when the
// app has begun quitting meanwhile: no launched server outlives the app.
void track_child(const App& app, process::Child child) {
  Server& server = app.server();
  std::optional<process::Child> previous = std::exchange(*server.child.lock(), std::move(child));
  // Launches take turns, so a record left here is not expected; if one is,
  // its process is ended rather than left running untracked.
  if (previous) previous->stop(kServerStop);
  // Looked at after the record went in: a quit that comes later finds it there.
  if (is_quitting(server)) stop_server(app);
}

const char* const kDidNotStart =
    "The server didn't start. Open the log from the Quillmere menu to see why.";

// Whether the launched process has ended; the answer is stored in the record.
bool child_exited(Server& server) {
  auto child = server.child.lock();
  return *child && (*child)->exited();
}

// Whether `child` holds a process that has not ended.
bool child_running(Server& server) {
  auto child = server.child.lock();
  return *child && !(*child)->exited();
}

// A pipe for the server's word of its jobs: the read end, and the write end
// lifted above the number the server gets it at. Close-on-exec, so that only
// the server holds the write end, and its end of file says it has gone.
struct EventsPipe {
  Fd read, write;
};
std::optional<EventsPipe> events_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  EventsPipe pipe{Fd(ends[0]), Fd(ends[1])};
  if (pipe.write.get() <= kJobEventsFd) {
    pipe.write = Fd(::fcntl(pipe.write.get(), F_DUPFD_CLOEXEC, kJobEventsFd + 1));
    if (!pipe.write.valid()) return std::nullopt;
  }
  return pipe;
}

// Reads the server's word of its jobs on a thread of its own; one that
// cannot be made leaves the server's lines unread (it drops them).
void start_following_jobs(const App& app, Fd events, const std::string& image_folder) {
  const int fd = events.release();
  Status started = start_detached(
      [app, fd, image_folder] { app.records->follow_jobs(app, Fd(fd), image_folder); });
  if (!started.ok()) {
    ::close(fd);
    std::fprintf(stderr, "Quillmere couldn't follow the server's jobs: %s\n",
                 started.error().c_str());
  }
}

// Something answers on the port: this user's product server, adopted as it
// is, or another program (another user's server among them), which leaves
// the port taken. Nothing when the port is free.
std::optional<Status> adopt_running_server(const App& app, uint16_t port) {
  if (!net::connect_loopback(port, kPortCheckLimit).valid()) return std::nullopt;
  if (own_server_answers()) {
    set_status(app, ServerStatus::Existing);
    return Status{};
  }
  set_status(app, ServerStatus::Stopped);
  return Status("Another program is using port " + std::to_string(port) +
                ". Quit it, then choose Restart the server.");
}

// Checks the bundle's files, makes the folders, rotates and opens the log,
// and starts node with its environment into `child`.
Status launch_process(const App& app, uint16_t port) {
  Config config = load_config();
  if (!config.outputDir) return "No image folder is set.";
  const std::string& output_dir = *config.outputDir;

  std::string folder = server_folder();
  std::string node = join_path(folder, "node/bin/node");
  std::string script = join_path(folder, "app/api_server_queue.mjs");
  if (!files::exists(node) || !files::exists(script)) {
    return "Quillmere's own files are missing (" + folder + "). Reinstall the app.";
  }

  std::string data = data_dir();
  if (Status made = files::create_dirs(data); !made.ok()) return made;
  if (Status made = files::create_dirs(output_dir); !made.ok()) {
    return "Couldn't create the image folder " + output_dir + ": " + made.error();
  }

  std::string log = server_log_path();
  files::rotate_if_larger(log, join_path(data, "server.old.log"), kRotateAbove);
  // Both output streams go to the one log, in the order they are written.
  auto log_file = files::open_for_append(log, true);
  if (!log_file.ok()) return log_file.error();

  process::LaunchOptions launch;
  launch.program = node;
  launch.args = {script};
  launch.working_dir = data;
  launch.env = {
      {"PORT", std::to_string(port)}, {"QUILLMERE_APP_DIR", join_path(folder, "app")},
      {"QUILLMERE_DATA_DIR", data},   {"QUILLMERE_OUTPUT_DIR", output_dir},
      {"PATH", server_search_path()}, {"QUILLMERE_PARENT_PID", std::to_string(process::own_id())},
  };
  // Absent tool settings leave an inherited value alone.
  if (config.ltxBin) launch.env.emplace_back("LTX_BIN", *config.ltxBin);
  if (config.h3Bin) launch.env.emplace_back("H3_BIN", *config.h3Bin);
  // The server ends the moment this program has gone, however it went: the
  // descriptor's end of file tells it, and the id is its fallback.
  if (const int watch = process::parent_watch_fd(); watch >= 0) {
    launch.fds.emplace_back(watch, kParentWatchFd);
    launch.env.emplace_back("QUILLMERE_PARENT_FD", std::to_string(kParentWatchFd));
  }
  // The desktop hears when work is done while nobody looks at the window.
  std::optional<EventsPipe> events;
  if (app.records->follow_jobs) events = events_pipe();
  if (events) {
    launch.fds.emplace_back(events->write.get(), kJobEventsFd);
    launch.env.emplace_back("QUILLMERE_EVENTS_FD", std::to_string(kJobEventsFd));
  }
  launch.stdout_fd = log_file->get();
  launch.stderr_fd = log_file->get();

  // Counted in hand from before the start until the record is in `child` (or
  // stopped): either a quit waits for this launch, or this launch sees the
  // quit and starts nothing.
  auto in_hand = app.server().quitting.hold_unless_set();
  if (!in_hand) return kDidNotStart;
  auto child = process::spawn(launch);
  log_file->reset();
  if (!child.ok()) return "Couldn't start the server: " + child.error();
  if (events) {
    events->write.reset();
    start_following_jobs(app, std::move(events->read), output_dir);
  }
  track_child(app, std::move(*child));
  return {};
}

// Probes every 250 ms for up to 30 s, until the launched server answers, ends
// or the app quits.
Status wait_until_answering(const App& app) {
  auto began = steady_clock::now();
  while (steady_clock::now() - began < kWaitLimit) {
    // Ours, not another user's that took the port while ours started.
    if (own_server_answers()) {
      set_status(app, ServerStatus::Running);
      return {};
    }
    // An ended process stays in `child` for the watcher to log and count.
    if (child_exited(app.server())) break;
    // Quitting has stopped (or is stopping) what this launch started.
    if (is_quitting(app.server())) break;
    std::this_thread::sleep_for(kWaitPass);
  }
  set_status(app, ServerStatus::Stopped);
  return kDidNotStart;
}

}  // namespace

uint16_t server_port() {
  auto v = env_var("QUILLMERE_PORT");
  if (!v || !text::is_valid_utf8(*v)) return kDefaultPort;
  return text::parse_u16(*v).value_or(kDefaultPort);
}

std::string server_search_path() {
  std::string home = home_dir();
  std::vector<std::string> list = {join_path(home, ".local/bin"), "/opt/homebrew/bin",
                                   "/opt/homebrew/sbin", "/usr/local/bin",
                                   join_path(home, ".cargo/bin")};
  auto path = env_var("PATH");
  if (path && text::is_valid_utf8(*path)) {
    size_t start = 0;
    for (;;) {
      size_t colon = path->find(':', start);
      list.push_back(path->substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const char* p : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) list.emplace_back(p);

  std::string out;
  std::vector<std::string_view> kept;
  for (const auto& entry : list) {
    if (entry.empty()) continue;
    bool seen = false;
    for (auto k : kept) seen = seen || k == entry;
    if (seen) continue;
    kept.push_back(entry);
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}

std::string server_log_path() {
  return join_path(data_dir(), "server.log");
}

std::string server_folder() {
  std::string folder;
  if (auto dir = env_var("QUILLMERE_SERVER_DIR")) {
    folder = *dir;
  } else if (std::string resources = platform::resource_dir(); !resources.empty()) {
    folder = join_path(resources, "server");
  } else {
    folder = "server";
  }
  // The server runs in the data folder: a relative folder would name other
  // files there than the ones checked here.
  return files::absolute_path(folder);
}

Status launch_server(const App& app) {
  // Held for the whole start: the stop of a tracked server, the launch and
  // the wait until it answers.
  LaunchLock held(app.server());
  return start_server(app, held);
}

Status restart_server(const App& app, const LaunchLock& held) {
  stop_server(app);
  return start_server(app, held);
}

std::string base_address() {
  return "http://localhost:" + std::to_string(server_port());
}

Status start_server(const App& app, const LaunchLock& held) {
  assert(&held.server() == &app.server());
  (void)held;
  set_status(app, ServerStatus::Starting);
  // A server this program launched and still tracks is its own, never one to
  // adopt: it is stopped, and the new one gets the settings as they are now
  // (a folder change during the first-run question launches one before the
  // startup does).
  if (child_running(app.server())) stop_server(app);
  const uint16_t port = server_port();
  if (auto adopted = adopt_running_server(app, port)) return *adopted;
  if (Status launched = launch_process(app, port); !launched.ok()) return launched;
  return wait_until_answering(app);
}

}  // namespace quillmere
