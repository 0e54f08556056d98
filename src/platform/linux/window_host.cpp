#include "platform/linux/window_host.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/files.h"
#include "platform/objc/appkit.h"

namespace quillmere::platform {
namespace {

namespace wp = window_protocol;
using namespace std::chrono_literals;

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
// Where the system cannot tell of a child's end: how often to look.
constexpr guint kLookMs = 100;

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

void remove_source(guint& source) {
  if (source != 0) g_source_remove(source);
  source = 0;
}

// The page waits for a panel: panels shown meanwhile belong to this window.
class Asking {
 public:
  Asking(WindowHost& h, const std::function<void(WindowHost&, bool)>& hook) : h_(h), hook_(hook) {
    hook_(h_, true);
  }
  ~Asking() { hook_(h_, false); }
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;

 private:
  WindowHost& h_;
  const std::function<void(WindowHost&, bool)>& hook_;
};

}  // namespace

WindowHost::WindowHost(std::string label, process::Child child, Fd channel, WindowHostHooks hooks)
    : label_(std::move(label)),
      child_(std::move(child)),
      channel_(std::move(channel)),
      hooks_(std::move(hooks)),
      stop_{kWindowStop} {}

WindowHost::~WindowHost() {
  remove_source(channel_source_);
  remove_source(ping_source_);
  remove_source(exit_source_);
  remove_source(stop_source_);
  if (objc_view_ != nullptr) objc_view_->release();
  if (delegate_ != nullptr) delegate_->release();
}

template <class M>
Status WindowHost::tell(const M& m) {
  if (!channel_.valid()) return "the window has gone";
  return wp::send(channel_.get(), wp::message(m));
}

// Sends a message whose answer is wanted; returns its serial, 0 on failure.
template <class M>
uint32_t WindowHost::ask(const M& m) {
  if (!channel_.valid()) return 0;
  const uint32_t serial = next_serial_++;
  if (next_serial_ == 0) next_serial_ = 1;
  if (!wp::send(channel_.get(), wp::message(m, serial)).ok()) return 0;
  return serial;
}

template <class A>
void WindowHost::answer(const wp::Message& question, const A& a) {
  if (question.serial != 0 && channel_.valid()) {
    (void)wp::send(channel_.get(), wp::reply(a, question.serial));
  }
}

Result<std::shared_ptr<WindowHost>> WindowHost::start(const WindowProgram& program, WindowSpec spec,
                                                      wp::CreateRequest request,
                                                      WindowHostHooks hooks) {
  using R = Result<std::shared_ptr<WindowHost>>;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return R::failure("couldn't make the window's channel: " + files::os_error(errno));
  }
  Fd ours(pair[0]);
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
  launch.program = program.path;
  launch.fds = {{theirs.get(), wp::kChannelFd}};
  if (g_getenv(wp::kEglVendorsVariable) == nullptr) {
    launch.env.emplace_back(wp::kEglVendorsVariable, kNoEglVendor);
  }
  auto child = process::spawn(launch);
  if (!child.ok()) {
    return R::failure("couldn't start the window program " + program.path + ": " + child.error());
  }
  theirs.reset();

  std::shared_ptr<WindowHost> h(
      new WindowHost(spec.label, std::move(*child), std::move(ours), std::move(hooks)));
  // Until it is known to be this build's, a window program is stopped on
  // any failure here.
  auto refuse = [&](const std::string& why) {
    h->channel_.reset();
    h->child_.stop(kWindowStop);
    return R::failure(why);
  };

  std::vector<wp::Message> backlog;
  const uint32_t hello = h->ask(wp::Hello{wp::kVersion, wp::build_id()});
  auto greeting = h->await_answer(hello, kHelloBound, backlog);
  const wp::Hello peer =
      greeting.ok() ? wp::decode<wp::Hello>(greeting->body).value_or(wp::Hello{}) : wp::Hello{};
  if (!greeting.ok() || peer.version != wp::kVersion || peer.build != wp::build_id()) {
    const std::string why = greeting.ok() ? "it is from another build (" + peer.build +
                                                ", this is " + wp::build_id() + ")"
                                          : greeting.error();
    // Said once, here: the caller opens the page elsewhere without a word.
    std::fprintf(stderr, "Quillmere: the window program %s was refused: %s\n", program.path.c_str(),
                 why.c_str());
    return refuse("the window program was refused: " + why);
  }

  request.downloads = static_cast<bool>(spec.on_download);
  const uint32_t create = h->ask(request);
  auto created = h->await_answer(create, kCreateBound, backlog);
  if (!created.ok()) return refuse("the window program failed: " + created.error());
  const wp::Created made = wp::decode<wp::Created>(created->body).value_or(wp::Created{});
  if (!made.ok)
    return refuse(!made.error.empty() ? made.error : "the window program made no window");

  h->attach(std::move(spec), program.answer_bound);
  for (wp::Message& m : backlog) {
    if (h->gone_) break;
    h->dispatch(m);
  }
  return h;
}

// Waits up to the bound for the answer to `serial`; whatever else comes
// meanwhile is kept, in order, for the loop.
Result<wp::Message> WindowHost::await_answer(uint32_t serial,
                                             std::chrono::steady_clock::duration bound,
                                             std::vector<wp::Message>& backlog) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (;;) {
      auto got = wp::receive(channel_.get());
      if (!got.ok()) return Result<wp::Message>::failure("it ended without answering");
      if (!*got) break;
      wp::Message& m = **got;
      if (m.name == wp::kReply && m.reply_to == serial) return std::move(m);
      backlog.push_back(std::move(m));
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Result<wp::Message>::failure("it did not answer in time");
    pollfd p{channel_.get(), POLLIN, 0};
    retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); });
  }
}

// The window exists: its handlers, its web view for the page dialogs, and
// the loop's watch on the channel.
void WindowHost::attach(WindowSpec spec, std::chrono::milliseconds answer_bound) {
  on_navigation_ = std::move(spec.on_navigation);
  on_new_window_ = std::move(spec.on_new_window);
  on_download_ = std::move(spec.on_download);
  objc_view_ = objc::WKWebView::new_();
  delegate_ = objc::make_object(ui_delegate_class());
  objc_view_->setUIDelegate(delegate_);
  GSource* source = g_unix_fd_source_new(channel_.get(), G_IO_IN);
  // A panel waits for its answer in a loop of its own, inside this source's
  // callback: the source must be able to run again meanwhile.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(on_channel), this, nullptr);
  channel_source_ = g_source_attach(source, nullptr);
  g_source_unref(source);
  answer_bound_ = answer_bound;
  // Asked twice within the bound, so an answer has time to come.
  const auto every = std::max<std::chrono::milliseconds::rep>(answer_bound.count() / 2, 100);
  ping_source_ = g_timeout_add(static_cast<guint>(every), on_ping, this);
}

// Reads what the window program has sent. False once the channel is gone.
bool WindowHost::read_channel() {
  while (channel_.valid()) {
    auto got = wp::receive(channel_.get());
    if (!got.ok()) return false;
    if (!*got) return true;
    dispatch(**got);
  }
  return false;
}

gboolean WindowHost::on_channel(gint, GIOCondition, gpointer data) {
  auto* h = static_cast<WindowHost*>(data);
  // A panel's answer may come while an earlier message waits for it, inside
  // this very callback: the host stays alive until both are done.
  std::shared_ptr<WindowHost> keep = h->shared_from_this();
  if (!h->read_channel()) h->hooks_.ended(*h, WindowEnd::Lost);
  return G_SOURCE_CONTINUE;
}

gboolean WindowHost::on_ping(gpointer data) {
  auto* h = static_cast<WindowHost*>(data);
  std::shared_ptr<WindowHost> keep = h->shared_from_this();
  // What came while this loop was busy elsewhere counts as answered.
  if (!h->read_channel()) {
    h->hooks_.ended(*h, WindowEnd::Lost);
    return G_SOURCE_CONTINUE;
  }
  const gint64 now = g_get_monotonic_time();
  const auto bound = std::chrono::duration_cast<std::chrono::microseconds>(h->answer_bound_);
  bool hung = h->ping_sent_ != 0 && now - h->ping_sent_ >= bound.count();
  if (h->ping_sent_ == 0) {
    h->ping_serial_ = h->ask(wp::Ping{});
    h->ping_sent_ = now;
    // Its side of the channel full: it has long stopped reading.
    hung = h->ping_serial_ == 0;
  }
  if (hung) {
    std::fprintf(stderr, "Quillmere: the window stopped answering and was closed\n");
    h->hooks_.ended(*h, WindowEnd::Hung);
  }
  return G_SOURCE_CONTINUE;
}

// What the window program may send, each answered through the window's
// handlers or the menu's own items; anything else is not for this program.
const wp::Handlers<WindowHost>& WindowHost::handlers() {
  using M = wp::Message;
  static const wp::Handlers<WindowHost> table = [] {
    wp::Handlers<WindowHost> t;
    t.on<wp::Navigation>([](WindowHost& h, const M& m, const wp::Navigation& n) {
      h.answer(m, wp::Verdict{!h.on_navigation_ || h.on_navigation_(n.url)});
    });
    t.on<wp::NewWindow>([](WindowHost& h, const M&, const wp::NewWindow& n) {
      if (h.on_new_window_) h.on_new_window_(n.url);
    });
    t.on<wp::DownloadRequested>([](WindowHost& h, const M& m, const wp::DownloadRequested& d) {
      DownloadEvent event;
      event.kind = DownloadEvent::Kind::Requested;
      event.url = d.url;
      event.destination = d.destination;
      h.answer(m, wp::Verdict{h.on_download_ && h.on_download_(event)});
    });
    t.on<wp::DownloadFinished>([](WindowHost& h, const M&, const wp::DownloadFinished& d) {
      DownloadEvent event;
      event.kind = DownloadEvent::Kind::Finished;
      event.url = d.url;
      event.success = d.success;
      event.saved_path = d.saved_path;
      event.failure = d.failure;
      if (h.on_download_) (void)h.on_download_(event);
    });
    t.on<wp::Alert>([](WindowHost& h, const M& m, const wp::Alert& a) {
      {
        Asking asking(h, h.hooks_.asking);
        objc::run_alert_panel(h.objc_view_, a.text);
      }
      h.answer(m, wp::Acknowledged{});
    });
    t.on<wp::Confirm>([](WindowHost& h, const M& m, const wp::Confirm& c) {
      bool yes = false;
      {
        Asking asking(h, h.hooks_.asking);
        yes = objc::run_confirm_panel(h.objc_view_, c.text) != objc::NO;
      }
      h.answer(m, wp::Verdict{yes});
    });
    t.on<wp::Prompt>([](WindowHost& h, const M& m, const wp::Prompt& p) {
      std::optional<std::string> reply;
      {
        Asking asking(h, h.hooks_.asking);
        reply = objc::run_text_input_panel(
            h.objc_view_, p.text,
            p.initial ? std::optional<std::string_view>(*p.initial) : std::nullopt);
      }
      h.answer(m, wp::PromptAnswer{reply});
    });
    t.on<wp::Key>([](WindowHost& h, const M&, const wp::Key& k) { h.hooks_.key_pressed(k.id); });
    t.on<wp::Choose>(
        [](WindowHost& h, const M&, const wp::Choose& c) { h.hooks_.row_chosen(c.id); });
    t.on<wp::FocusChanged>(
        [](WindowHost& h, const M&, const wp::FocusChanged& f) { h.focused_ = f.focused; });
    t.on<wp::Destroyed>([](WindowHost& h, const M&, const wp::Destroyed&) {
      h.hooks_.ended(h, WindowEnd::Closed);
    });
    return t;
  }();
  return table;
}

void WindowHost::dispatch(const wp::Message& m) {
  if (m.name == wp::kReply) {
    reply_came(m);
    return;
  }
  handlers().dispatch(*this, m, unreadable_);
}

void WindowHost::reply_came(const wp::Message& m) {
  if (m.reply_to == ping_serial_) {
    ping_sent_ = 0;
    ping_serial_ = 0;
    // It answers, so it will carry out what it was sent.
    open_pending_ = false;
  } else if (auto it = panel_waits_.find(m.reply_to); it != panel_waits_.end()) {
    PanelWait& wait = *it->second;
    wait.answer = wp::decode<wp::PanelAnswer>(m.body);
    if (!wait.answer) unreadable_.report(wp::kReply);
    wait.done = true;
    if (wait.loop != nullptr) g_main_loop_quit(wait.loop);
  }
}

Status WindowHost::unminimize() {
  return tell(wp::Unminimize{});
}

Status WindowHost::show() {
  open_pending_ = true;
  return tell(wp::Show{});
}

Status WindowHost::focus() {
  return tell(wp::Focus{});
}

Status WindowHost::load(const std::string& url) {
  return tell(wp::Load{url});
}

void WindowHost::activate() {
  (void)tell(wp::Activate{});
}

void WindowHost::row_changed(const wp::MenuRow& row) {
  (void)tell(wp::MenuRowChange{row});
}

std::optional<wp::PanelAnswer> WindowHost::run_panel(const wp::PanelRequest& request) {
  std::shared_ptr<WindowHost> keep = shared_from_this();
  const uint32_t serial = ask(request);
  if (serial == 0) return std::nullopt;
  // The page waits; the tray, the menu and every other window go on meanwhile.
  PanelWait wait;
  wait.loop = g_main_loop_new(nullptr, FALSE);
  panel_waits_[serial] = &wait;
  if (!wait.done) g_main_loop_run(wait.loop);
  panel_waits_.erase(serial);
  g_main_loop_unref(wait.loop);
  return wait.answer;
}

// Every panel the page waits for ends with no answer.
void WindowHost::release_panel_waits() {
  for (auto& [serial, wait] : panel_waits_) {
    wait->done = true;
    if (wait->loop != nullptr) g_main_loop_quit(wait->loop);
  }
}

void WindowHost::close_panels() {
  (void)tell(wp::ClosePanels{});
  release_panel_waits();
}

bool WindowHost::end(WindowEnd how) {
  // A closed window's program may still be finishing its downloads: it keeps
  // its channel (and its pings) until it ends by itself. One that has gone
  // silent or lost its channel is stopped.
  if (how != WindowEnd::Closed && channel_.valid()) {
    remove_source(channel_source_);
    remove_source(ping_source_);
    channel_.reset();
    release_panel_waits();
    remove_source(stop_source_);
    // A hung program has no say in how it ends: straight to the last step.
    if (how == WindowEnd::Hung) stop_.next = stop_.steps.size() - 1;
    stop_source_ = g_timeout_add(how == WindowEnd::Hung ? 0 : kEndingGraceMs, on_stop_step, this);
  }
  if (gone_) return false;
  gone_ = true;
  return true;
}

bool WindowHost::watch_exit() {
  if (child_.exited()) {
    remove_source(exit_source_);
    remove_source(stop_source_);
    return true;
  }
  if (child_.exit_fd() >= 0) {
    exit_source_ = g_unix_fd_add(child_.exit_fd(), G_IO_IN, on_child_ended, this);
  } else if (stop_source_ == 0) {
    stop_source_ = g_timeout_add(kLookMs, on_look, this);
  }
  return false;
}

// The program has been collected: its owner may let go of the host.
void WindowHost::collect() {
  remove_source(exit_source_);
  remove_source(stop_source_);
  hooks_.collected(*this);
}

gboolean WindowHost::on_child_ended(gint, GIOCondition, gpointer data) {
  auto* h = static_cast<WindowHost*>(data);
  h->exit_source_ = 0;
  h->child_.exited();
  h->collect();
  return G_SOURCE_REMOVE;
}

// The next step of stopping a window program that has not ended by itself.
gboolean WindowHost::on_stop_step(gpointer data) {
  auto* h = static_cast<WindowHost*>(data);
  h->stop_source_ = 0;
  if (h->child_.exited()) {
    h->collect();
    return G_SOURCE_REMOVE;
  }
  if (auto wait = h->child_.take_stop_step(h->stop_); wait && *wait != process::kUntilEnded) {
    h->stop_source_ = g_timeout_add(static_cast<guint>(wait->count()), on_stop_step, h);
  }
  // Where the system cannot tell of the end, look again now and then.
  if (h->exit_source_ == 0 && h->stop_source_ == 0) {
    h->stop_source_ = g_timeout_add(kLookMs, on_look, h);
  }
  return G_SOURCE_REMOVE;
}

// Where the system cannot tell of a child's end: whether it has ended yet.
gboolean WindowHost::on_look(gpointer data) {
  auto* h = static_cast<WindowHost*>(data);
  if (!h->child_.exited()) return G_SOURCE_CONTINUE;
  h->stop_source_ = 0;
  h->collect();
  return G_SOURCE_REMOVE;
}

void WindowHost::destroy() {
  gone_ = true;
  remove_source(channel_source_);
  remove_source(ping_source_);
  remove_source(exit_source_);
  remove_source(stop_source_);
  channel_.reset();
  child_.stop(kWindowStop);
}

}  // namespace quillmere::platform
