#include "platform/linux/window_host.h"

#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/linux/window_launch.h"
#include "platform/objc/appkit.h"

namespace quillmere::platform {
namespace {

namespace wp = window_protocol;

// A window program whose channel has gone is ending by itself; one that has
// not ended this long after is stopped.
constexpr guint kEndingGraceMs = 2000;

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
      child_(std::move(child), kWindowStop, [this] { hooks_.collected(*this); }),
      channel_(std::move(channel)),
      hooks_(std::move(hooks)) {}

WindowHost::~WindowHost() {
  remove_source(channel_source_);
  remove_source(ping_source_);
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
  request.downloads = static_cast<bool>(spec.on_download);
  auto launched = launch_window_program(program.path, request);
  if (!launched.ok()) return Result<std::shared_ptr<WindowHost>>::failure(launched.error());
  std::shared_ptr<WindowHost> h(new WindowHost(spec.label, std::move(launched->child),
                                               std::move(launched->channel), std::move(hooks)));
  h->next_serial_ = launched->next_serial;
  h->attach(std::move(spec), program.answer_bound);
  for (const wp::Message& m : launched->backlog) {
    if (h->gone_) break;
    h->dispatch(m);
  }
  return h;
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
    // A hung program has no say in how it ends: straight to the last step.
    child_.stop_after(how == WindowEnd::Hung ? 0 : kEndingGraceMs, how == WindowEnd::Hung);
  }
  if (gone_) return false;
  gone_ = true;
  return true;
}

bool WindowHost::watch_exit() {
  return child_.watch();
}

void WindowHost::destroy() {
  gone_ = true;
  remove_source(channel_source_);
  remove_source(ping_source_);
  channel_.reset();
  child_.stop_now();
}

}  // namespace quillmere::platform
