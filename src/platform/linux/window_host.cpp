// The shell's side of the windows: each window is a window program of its
// own, started from the bundle, checked to be this build's, and answered for
// everything its page asks (navigation, new windows, downloads, panels, the
// menu's keys) through the window's handlers and the objc web view the page
// dialogs are installed on.
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/linux/alert_panels.h"
#include "platform/linux/shell_state.h"
#include "platform/system_programs.h"

namespace quillmere::platform {
namespace {

using Impl = ShellState;
using WindowEnd = ShellState::WindowEnd;
namespace wp = window_protocol;
using namespace std::chrono_literals;

constexpr char kNoWindow[] = "no such window";

// The window program answers its hello as soon as it runs; making the window
// takes GTK's and WebKit's start, which a loaded machine can slow a lot.
constexpr auto kHelloBound = 10s;
constexpr auto kCreateBound = 30s;
// A window program whose channel has gone is ending by itself; one that has
// not ended this long after is stopped.
constexpr guint kEndingGraceMs = 2000;
constexpr process::StopStep kWindowStop[] = {
    {process::StopSignal::Terminate, 2000ms},
    {process::StopSignal::Kill, process::kUntilEnded},
};

// The first web context makes WebKit look for an EGL display for a GPU
// renderer the window never uses (its page is not composited): Mesa's
// llvmpipe would stay mapped in the window program, about 9 MiB of private
// dirty pages. Offered no vendor, libglvnd loads no driver; the window
// program reads the list before its first thread and leaves it out of its
// web view's processes, which need their EGL.
constexpr char kNoEglVendor[] = "/dev/null/no-vendor.json";

// The class of every web view's UI delegate: panel methods added to it serve
// every window for the rest of the process, as on the Mac.
objc::Class ui_delegate_class() {
  static objc::Class cls = objc::make_class("QuillmereUIDelegate");
  return cls;
}

Url url_of(const char* text, const char* scheme) {
  return Url{text, scheme};
}

std::string window_program_path(const LinuxShellOptions& options) {
  if (!options.window_program.empty()) return options.window_program;
  const std::string exe = executable_path();
  return exe.substr(0, exe.rfind('/') + 1) + kWindowProgramPath;
}

// Waits up to the bound for the answer to `serial`; whatever else comes
// meanwhile is kept, in order, for the loop.
Result<wp::Message> await_answer(WindowHost& h, uint32_t serial,
                                 std::chrono::steady_clock::duration bound,
                                 std::vector<wp::Message>& backlog) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (;;) {
      auto got = wp::receive(h.channel.get());
      if (!got.ok()) return Result<wp::Message>::failure("it ended without answering");
      if (!*got) break;
      wp::Message& m = **got;
      if (m.name == wp::kReply && m.reply_to == serial) return std::move(m);
      backlog.push_back(std::move(m));
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Result<wp::Message>::failure("it did not answer in time");
    pollfd p{h.channel.get(), POLLIN, 0};
    retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); });
  }
}

void dispatch(WindowHost& h, wp::Message& m);

// Reads what the window program has sent. False once the channel is gone.
bool read_channel(WindowHost& h) {
  while (h.channel.valid()) {
    auto got = wp::receive(h.channel.get());
    if (!got.ok()) return false;
    if (!*got) return true;
    dispatch(h, **got);
  }
  return false;
}

gboolean on_channel(gint, GIOCondition, gpointer data) {
  auto* h = static_cast<WindowHost*>(data);
  // A panel's answer may come while an earlier message waits for it, inside
  // this very callback: the host stays alive until both are done.
  std::shared_ptr<WindowHost> keep = h->shared_from_this();
  if (!read_channel(*h)) h->shell->window_ended(*h, WindowEnd::Lost);
  return G_SOURCE_CONTINUE;
}

gboolean on_ping(gpointer data) {
  auto* h = static_cast<WindowHost*>(data);
  std::shared_ptr<WindowHost> keep = h->shared_from_this();
  // What came while this loop was busy elsewhere counts as answered.
  if (!read_channel(*h)) {
    h->shell->window_ended(*h, WindowEnd::Lost);
    return G_SOURCE_CONTINUE;
  }
  const gint64 now = g_get_monotonic_time();
  const auto bound =
      std::chrono::duration_cast<std::chrono::microseconds>(h->shell->options.window_answer_bound);
  bool hung = h->ping_sent != 0 && now - h->ping_sent >= bound.count();
  if (h->ping_sent == 0) {
    h->ping_serial = h->ask(wp::kPing);
    h->ping_sent = now;
    // Its side of the channel full: it has long stopped reading.
    hung = h->ping_serial == 0;
  }
  if (hung) {
    std::fprintf(stderr, "Quillmere: the window stopped answering and was closed\n");
    h->shell->window_ended(*h, WindowEnd::Hung);
  }
  return G_SOURCE_CONTINUE;
}

void answer(WindowHost& h, const wp::Message& m, GVariant* body) {
  if (m.serial != 0) (void)h.send(wp::kReply, wp::Variant(body), m.serial);
}

// The page waits for a panel: panels shown meanwhile belong to this window.
class Asking {
 public:
  explicit Asking(WindowHost& h) : shell_(*h.shell) { shell_.asking.push_back(&h); }
  ~Asking() { shell_.asking.pop_back(); }
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;

 private:
  ShellState& shell_;
};

void dispatch(WindowHost& h, wp::Message& m) {
  const std::string& name = m.name;
  const wp::Variant& b = m.body;
  if (name == wp::kReply) {
    if (m.reply_to == h.ping_serial) {
      h.ping_sent = 0;
      h.ping_serial = 0;
      // It answers, so it will carry out what it was sent.
      h.open_pending = false;
    } else if (auto it = h.panel_waits.find(m.reply_to); it != h.panel_waits.end()) {
      WindowHost::PanelWait& wait = *it->second;
      wait.answer = wp::decode_panel_answer(b);
      wait.done = true;
      if (wait.loop != nullptr) g_main_loop_quit(wait.loop);
    }
  } else if (name == wp::kNavigation && b.is("(ss)")) {
    const char *text = nullptr, *scheme = nullptr;
    g_variant_get(b.get(), "(&s&s)", &text, &scheme);
    const bool allowed = !h.on_navigation || h.on_navigation(url_of(text, scheme));
    answer(h, m, g_variant_new("(b)", allowed));
  } else if (name == wp::kNewWindow && b.is("(ss)")) {
    const char *text = nullptr, *scheme = nullptr;
    g_variant_get(b.get(), "(&s&s)", &text, &scheme);
    if (h.on_new_window) h.on_new_window(url_of(text, scheme));
  } else if (name == wp::kDownloadRequested && b.is("(sss)")) {
    const char *text = nullptr, *scheme = nullptr, *destination = nullptr;
    g_variant_get(b.get(), "(&s&s&s)", &text, &scheme, &destination);
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = url_of(text, scheme);
    event.destination = destination;
    const bool proceed = h.on_download && h.on_download(event);
    answer(h, m, g_variant_new("(b)", proceed));
  } else if (name == wp::kDownloadFinished && b.is("(ssbmsms)")) {
    const char *text = nullptr, *scheme = nullptr, *path = nullptr, *failure = nullptr;
    gboolean success = FALSE;
    g_variant_get(b.get(), "(&s&sbm&sm&s)", &text, &scheme, &success, &path, &failure);
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = url_of(text, scheme);
    event.success = success != FALSE;
    if (path != nullptr) event.saved_path = path;
    if (failure != nullptr) event.failure = failure;
    if (h.on_download) (void)h.on_download(event);
  } else if (name == wp::kAlert && b.is("(s)")) {
    const char* text = nullptr;
    g_variant_get(b.get(), "(&s)", &text);
    {
      Asking asking(h);
      objc::run_alert_panel(h.objc_view, text);
    }
    answer(h, m, g_variant_new("()"));
  } else if (name == wp::kConfirm && b.is("(s)")) {
    const char* text = nullptr;
    g_variant_get(b.get(), "(&s)", &text);
    bool yes = false;
    {
      Asking asking(h);
      yes = objc::run_confirm_panel(h.objc_view, text) != objc::NO;
    }
    answer(h, m, g_variant_new("(b)", yes));
  } else if (name == wp::kPrompt && b.is("(sms)")) {
    const char *text = nullptr, *initial = nullptr;
    g_variant_get(b.get(), "(&sm&s)", &text, &initial);
    std::optional<std::string> reply;
    {
      Asking asking(h);
      reply = objc::run_text_input_panel(
          h.objc_view, text,
          initial != nullptr ? std::optional<std::string_view>(initial) : std::nullopt);
    }
    answer(h, m,
           g_variant_new("(@ms)", g_variant_new_maybe(
                                      G_VARIANT_TYPE_STRING,
                                      reply ? g_variant_new_string(reply->c_str()) : nullptr)));
  } else if (name == wp::kKey && b.is("(u)")) {
    guint32 id = 0;
    g_variant_get(b.get(), "(u)", &id);
    h.shell->key_pressed(id);
  } else if (name == wp::kChoose && b.is("(u)")) {
    guint32 id = 0;
    g_variant_get(b.get(), "(u)", &id);
    h.shell->row_chosen(id);
  } else if (name == wp::kFocusChanged && b.is("(b)")) {
    gboolean focused = FALSE;
    g_variant_get(b.get(), "(b)", &focused);
    h.focused = focused != FALSE;
  } else if (name == wp::kDestroyed) {
    h.shell->window_ended(h, WindowEnd::Closed);
  }
  // Anything else is not for this program to act on.
}

gboolean on_child_ended(gint, GIOCondition, gpointer data) {
  auto* h = static_cast<WindowHost*>(data);
  h->exit_source = 0;
  h->child.exited();
  h->shell->collected(h);
  return G_SOURCE_REMOVE;
}

gboolean on_look(gpointer data);

// The next step of stopping a window program that has not ended by itself.
gboolean on_stop_step(gpointer data) {
  auto* h = static_cast<WindowHost*>(data);
  h->stop_source = 0;
  if (h->child.exited()) {
    h->shell->collected(h);
    return G_SOURCE_REMOVE;
  }
  if (h->stop_step < std::size(kWindowStop)) {
    const process::StopStep& step = kWindowStop[h->stop_step++];
    h->child.signal(step.signal == process::StopSignal::Kill ? SIGKILL : SIGTERM);
    if (step.wait != process::kUntilEnded) {
      h->stop_source = g_timeout_add(static_cast<guint>(step.wait.count()), on_stop_step, h);
    }
  }
  // Where the system cannot tell of the end, look again now and then.
  if (h->exit_source == 0 && h->stop_source == 0) {
    h->stop_source = g_timeout_add(100, on_look, h);
  }
  return G_SOURCE_REMOVE;
}

// Where the system cannot tell of a child's end: whether it has ended yet.
gboolean on_look(gpointer data) {
  auto* h = static_cast<WindowHost*>(data);
  if (!h->child.exited()) return G_SOURCE_CONTINUE;
  h->stop_source = 0;
  h->shell->collected(h);
  return G_SOURCE_REMOVE;
}

// Every panel the host's page waits for ends with no answer.
void release_panel_waits(WindowHost& h) {
  for (auto& [serial, wait] : h.panel_waits) {
    wait->done = true;
    if (wait->loop != nullptr) g_main_loop_quit(wait->loop);
  }
}

void remove_source(guint& source) {
  if (source != 0) g_source_remove(source);
  source = 0;
}

}  // namespace

// --- one window program ---

WindowHost::~WindowHost() {
  remove_source(channel_source);
  remove_source(ping_source);
  remove_source(exit_source);
  remove_source(stop_source);
  if (objc_view != nullptr) objc_view->release();
  if (delegate != nullptr) delegate->release();
}

Status WindowHost::send(const char* name, wp::Variant body, uint32_t reply_to) {
  if (!channel.valid()) return "the window has gone";
  return wp::send(channel.get(), wp::Message{0, reply_to, name, std::move(body)});
}

uint32_t WindowHost::ask(const char* name, wp::Variant body) {
  if (!channel.valid()) return 0;
  const uint32_t serial = next_serial++;
  if (next_serial == 0) next_serial = 1;
  if (!wp::send(channel.get(), wp::Message{serial, 0, name, std::move(body)}).ok()) return 0;
  return serial;
}

Status Impl::create_window(WindowSpec spec) {
  if (spec.label.empty()) return "a window needs a label";
  if (hosts.count(spec.label) != 0) {
    return "a window labelled \"" + spec.label + "\" exists already";
  }
  const std::string program = window_program_path(options);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return "couldn't make the window's channel: " + files::os_error(errno);
  }
  Fd ours(pair[0]);
  Fd theirs(pair[1]);
  // Never already the number it gets in the window program.
  if (theirs.get() <= wp::kChannelFd) {
    theirs = Fd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, wp::kChannelFd + 1));
    if (!theirs.valid()) return "couldn't make the window's channel: " + files::os_error(errno);
  }
  // As every launch: standard input on the null device, and nothing above 2
  // but the channel.
  process::LaunchOptions launch;
  launch.program = program;
  launch.fds = {{theirs.get(), wp::kChannelFd}};
  if (g_getenv(wp::kEglVendorsVariable) == nullptr) {
    launch.env.emplace_back(wp::kEglVendorsVariable, kNoEglVendor);
  }
  auto child = process::spawn(launch);
  if (!child.ok()) return "couldn't start the window program " + program + ": " + child.error();
  theirs.reset();

  auto h = std::make_shared<WindowHost>();
  h->shell = this;
  h->label = spec.label;
  h->child = std::move(*child);
  h->channel = std::move(ours);
  // Until it is known to be this build's, a window program is stopped on
  // any failure here.
  auto refuse = [&](const std::string& why) -> Status {
    h->channel.reset();
    h->child.stop(kWindowStop);
    return why;
  };

  std::vector<wp::Message> backlog;
  const uint32_t hello =
      h->ask(wp::kHello, wp::Variant(g_variant_new("(us)", wp::kVersion, wp::build_id())));
  auto greeting = await_answer(*h, hello, kHelloBound, backlog);
  guint32 version = 0;
  const char* build = "";
  if (greeting.ok() && greeting->body.is("(us)")) {
    g_variant_get(greeting->body.get(), "(u&s)", &version, &build);
  }
  if (!greeting.ok() || version != wp::kVersion || std::string_view(build) != wp::build_id()) {
    const std::string why = greeting.ok() ? std::string("it is from another build (") + build +
                                                ", this is " + wp::build_id() + ")"
                                          : greeting.error();
    // Said once, here: the caller opens the page elsewhere without a word.
    std::fprintf(stderr, "Quillmere: the window program %s was refused: %s\n", program.c_str(),
                 why.c_str());
    return refuse("the window program was refused: " + why);
  }

  wp::CreateRequest request;
  request.url = spec.url;
  request.title = spec.title;
  request.width = spec.width;
  request.height = spec.height;
  request.min_width = spec.min_width;
  request.min_height = spec.min_height;
  request.centered = spec.centered;
  request.downloads = static_cast<bool>(spec.on_download);
  request.keys = menu_keys();
  request.menu = menu_rows();
  request.application_id = options.application_id;
  request.icon_theme_dir = icon_theme_dir();
  request.window_icon = options.window_icon;
  request.fallback_page = options.fallback_page;
  const uint32_t create = h->ask(wp::kCreate, wp::encode_create(request));
  auto created = await_answer(*h, create, kCreateBound, backlog);
  if (!created.ok()) return refuse("the window program failed: " + created.error());
  gboolean ok = FALSE;
  const char* error = "";
  if (created->body.is("(bs)")) g_variant_get(created->body.get(), "(b&s)", &ok, &error);
  if (!ok) return refuse(*error != '\0' ? error : "the window program made no window");

  h->on_navigation = std::move(spec.on_navigation);
  h->on_new_window = std::move(spec.on_new_window);
  h->on_download = std::move(spec.on_download);
  h->objc_view = objc::WKWebView::new_();
  h->delegate = objc::make_object(ui_delegate_class());
  h->objc_view->setUIDelegate(h->delegate);
  GSource* source = g_unix_fd_source_new(h->channel.get(), G_IO_IN);
  // A panel waits for its answer in a loop of its own, inside this source's
  // callback: the source must be able to run again meanwhile.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(on_channel), h.get(), nullptr);
  h->channel_source = g_source_attach(source, nullptr);
  g_source_unref(source);
  // Asked twice within the bound, so an answer has time to come.
  const auto every =
      std::max<std::chrono::milliseconds::rep>(options.window_answer_bound.count() / 2, 100);
  h->ping_source = g_timeout_add(static_cast<guint>(every), on_ping, h.get());
  hosts[spec.label] = h;
  for (wp::Message& m : backlog) {
    if (h->gone) break;
    dispatch(*h, m);
  }
  return {};
}

WindowHost* Impl::host(const std::string& label) {
  auto it = hosts.find(label);
  return it != hosts.end() ? it->second.get() : nullptr;
}

void Impl::window_ended(WindowHost& h, WindowEnd how) {
  std::shared_ptr<WindowHost> keep = h.shared_from_this();
  // A closed window's program may still be finishing its downloads: it keeps
  // its channel (and its pings) until it ends by itself. One that has gone
  // silent or lost its channel is stopped.
  if (how != WindowEnd::Closed && h.channel.valid()) {
    remove_source(h.channel_source);
    remove_source(h.ping_source);
    h.channel.reset();
    release_panel_waits(h);
    remove_source(h.stop_source);
    // A hung program has no say in how it ends: straight to the last step.
    if (how == WindowEnd::Hung) h.stop_step = std::size(kWindowStop) - 1;
    h.stop_source = g_timeout_add(how == WindowEnd::Hung ? 0 : kEndingGraceMs, on_stop_step, &h);
  }
  if (h.gone) return;
  h.gone = true;
  hosts.erase(h.label);
  if (h.child.exited()) {
    collected(&h);
  } else {
    ending.push_back(keep);
    if (h.child.exit_fd() >= 0) {
      h.exit_source = g_unix_fd_add(h.child.exit_fd(), G_IO_IN, on_child_ended, &h);
    } else if (h.stop_source == 0) {
      h.stop_source = g_timeout_add(100, on_look, &h);
    }
  }
  if (finishing) return;
  deliver(WindowDestroyedEvent{h.label});
  // A window shown on request that then hung never came: the request stands,
  // for a fresh window, as a second start's would.
  if (how == WindowEnd::Hung && h.open_pending) {
    deliver(ReopenEvent{});
    return;
  }
  if (!hosts.empty()) return;
  // The last window is gone: an exit request, from the loop, unless a window
  // has come back by then.
  queue.post([this] {
    if (!hosts.empty()) return;
    // With no tray, the closed window was the user's way in: the program ends.
    exit_requested(tray_absent ? std::optional<int>(0) : std::nullopt, true);
  });
}

void Impl::collected(WindowHost* h) {
  remove_source(h->exit_source);
  remove_source(h->stop_source);
  std::erase_if(ending, [h](const std::shared_ptr<WindowHost>& e) { return e.get() == h; });
}

void Impl::destroy_windows() {
  std::vector<std::shared_ptr<WindowHost>> all = std::move(ending);
  ending.clear();
  for (auto& [label, h] : hosts) all.push_back(h);
  hosts.clear();
  for (auto& h : all) {
    h->gone = true;
    remove_source(h->channel_source);
    remove_source(h->ping_source);
    remove_source(h->exit_source);
    remove_source(h->stop_source);
    h->channel.reset();
    h->child.stop(kWindowStop);
  }
}

// --- page panels ---

void Impl::install_panel_hooks() {
  objc::set_alert_presenter([this](objc::NSAlert& alert) { return present_alert(alert); });
  objc::set_activation_hook([this](objc::BOOL) { activate_windows(); });
  panel_hooks = true;
}

void Impl::remove_panel_hooks() {
  if (!panel_hooks) return;
  objc::set_alert_presenter({});
  objc::set_activation_hook({});
  panel_hooks = false;
}

objc::NSModalResponse Impl::present_alert(objc::NSAlert& alert) {
  if (finishing || !queue.on_main_thread()) return objc::NSModalResponseAbort;
  // The window whose page asks; else any window there is.
  WindowHost* h = !asking.empty()  ? asking.back()
                  : !hosts.empty() ? hosts.begin()->second.get()
                                   : nullptr;
  if (h == nullptr || h->gone) return objc::NSModalResponseAbort;
  std::shared_ptr<WindowHost> keep = h->shared_from_this();

  const uint32_t serial = h->ask(wp::kPanel, wp::encode_panel(panel_request(alert)));
  if (serial == 0) return objc::NSModalResponseAbort;
  // The page waits; the tray, the menu and every other window go on meanwhile.
  WindowHost::PanelWait wait;
  wait.loop = g_main_loop_new(nullptr, FALSE);
  h->panel_waits[serial] = &wait;
  if (!wait.done) g_main_loop_run(wait.loop);
  h->panel_waits.erase(serial);
  g_main_loop_unref(wait.loop);

  return apply_panel_answer(alert, wait.answer);
}

void Impl::activate_windows() {
  if (!queue.on_main_thread()) return;
  for (auto& [label, h] : hosts) (void)h->send(wp::kActivate);
}

void Impl::close_panels() {
  for (auto& [label, h] : hosts) {
    (void)h->send(wp::kClosePanels);
    release_panel_waits(*h);
  }
}

// --- the shell's window calls ---

bool LinuxShell::has_window_impl(const std::string& label) {
  return impl_->host(label) != nullptr;
}

Status LinuxShell::create_window_impl(WindowSpec spec) {
  return impl_->create_window(std::move(spec));
}

Status LinuxShell::unminimize_window_impl(const std::string& label) {
  WindowHost* h = impl_->host(label);
  if (h == nullptr) return kNoWindow;
  return h->send(wp::kUnminimize);
}

Status LinuxShell::show_window_impl(const std::string& label) {
  WindowHost* h = impl_->host(label);
  if (h == nullptr) return kNoWindow;
  h->open_pending = true;
  return h->send(wp::kShow);
}

Status LinuxShell::focus_window_impl(const std::string& label) {
  WindowHost* h = impl_->host(label);
  if (h == nullptr) return kNoWindow;
  return h->send(wp::kFocus);
}

Status LinuxShell::load_window_url_impl(const std::string& label, const std::string& url) {
  WindowHost* h = impl_->host(label);
  if (h == nullptr) return kNoWindow;
  return h->send(wp::kLoad, wp::Variant(g_variant_new("(s)", url.c_str())));
}

Result<bool> LinuxShell::any_window_focused_impl() {
  for (const auto& [label, h] : impl_->hosts) {
    if (h->focused) return true;
  }
  return false;
}

Status LinuxShell::with_webview_impl(const std::string& label,
                                     std::function<void(NativeWebView)> callback) {
  if (impl_->host(label) == nullptr) return kNoWindow;
  Impl* d = impl_.get();
  bool posted = post([d, label, cb = std::move(callback)] {
    if (WindowHost* h = d->host(label)) cb(h->objc_view);
  });
  if (!posted) return kLoopEnded;
  return {};
}

}  // namespace quillmere::platform
