// The window program: one web-view window for the launcher that started it.
// It asks the launcher whatever the page asks (navigation, new windows,
// downloads, the page's panels, the menu's keys) and shows the panels the
// launcher asks for. It ends when its window has closed and the downloads it
// started are done, when the launcher goes, or on SIGTERM, SIGINT or SIGHUP;
// the web view's own processes end with it.
#include <EGL/egl.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/socket.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/linux/window_protocol.h"
#include "window/window.h"

namespace quillmere::platform {
namespace {

namespace wp = window_protocol;

struct Program {
  GMainLoop* loop = nullptr;
  int channel = wp::kChannelFd;
  std::unique_ptr<Window> window;
  uint32_t next_serial = 1;
  // Answers the launcher owes, by serial.
  std::map<uint32_t, std::function<void(const wp::Variant&)>> waiting;
  wp::Unreadable unreadable{"quillmere-window", "launcher"};
  bool ending = false;

  // Asks the launcher; the answer reaches `then` from the loop, or never
  // when the launcher goes first. An answer that does not decode is told
  // and taken as the default one (a refusal, no text).
  template <class Answer, class M>
  void ask(const M& m, std::function<void(const Answer&)> then) {
    const uint32_t serial = next_serial++;
    if (!wp::send(channel, wp::message(m, serial)).ok()) return;
    waiting[serial] = [this, then = std::move(then)](const wp::Variant& body) {
      std::optional<Answer> answer = wp::decode<Answer>(body);
      if (!answer) unreadable.report(wp::kReply);
      then(answer.value_or(Answer{}));
    };
  }
  template <class M>
  void tell(const M& m) {
    (void)wp::send(channel, wp::message(m));
  }
  template <class A>
  void answer(const wp::Message& question, const A& a) {
    if (question.serial != 0) (void)wp::send(channel, wp::reply(a, question.serial));
  }
  void end() {
    if (ending) return;
    ending = true;
    // A panel's own loop would keep the program waiting for an answer.
    if (window) window->close_panels();
    g_main_loop_quit(loop);
  }
};

// The page's questions, put to the launcher.
class LauncherClient final : public ViewClient {
 public:
  LauncherClient(Program& program, bool downloads) : p_(program), downloads_(downloads) {}

  void allow_navigation(const Url& url, std::function<void(bool)> answer) override {
    p_.ask<wp::Verdict>(wp::Navigation{url}, [answer](const wp::Verdict& v) { answer(v.yes); });
  }
  void new_window_requested(const Url& url) override { p_.tell(wp::NewWindow{url}); }
  bool handles_downloads() const override { return downloads_; }
  void download_requested(const DownloadEvent& event, std::function<void(bool)> answer) override {
    p_.ask<wp::Verdict>(wp::DownloadRequested{event.url, event.destination},
                        [answer](const wp::Verdict& v) { answer(v.yes); });
  }
  void download_finished(const DownloadEvent& event) override {
    p_.tell(wp::DownloadFinished{event.url, event.success, event.saved_path, event.failure});
  }
  void alert(std::string_view text, std::function<void()> answer) override {
    p_.ask<wp::Acknowledged>(wp::Alert{std::string(text)},
                             [answer](const wp::Acknowledged&) { answer(); });
  }
  void confirm(std::string_view text, std::function<void(bool)> answer) override {
    p_.ask<wp::Verdict>(wp::Confirm{std::string(text)},
                        [answer](const wp::Verdict& v) { answer(v.yes); });
  }
  void prompt(std::string_view text, std::optional<std::string_view> initial,
              std::function<void(std::optional<std::string>)> answer) override {
    p_.ask<wp::PromptAnswer>(
        wp::Prompt{std::string(text),
                   initial ? std::optional<std::string>(*initial) : std::nullopt},
        [answer](const wp::PromptAnswer& a) { answer(a.text); });
  }
  void key_pressed(uint32_t id) override { p_.tell(wp::Key{id}); }
  void menu_row_chosen(uint32_t id) override { p_.tell(wp::Choose{id}); }

 private:
  Program& p_;
  bool downloads_;
};

wp::Created create(Program& p, const wp::CreateRequest& request) {
  if (!p.window) {
    WindowOptions options;
    options.application_id = request.application_id;
    options.window_icon = request.window_icon;
    options.fallback_page = request.fallback_page;
    options.icon_theme_dir = request.icon_theme_dir;
    // The window is all this program is for: once it has gone, and the
    // downloads it started have ended, so has the program.
    options.on_destroyed = [&p] { p.tell(wp::Destroyed{}); };
    options.on_unused = [&p] { p.end(); };
    // The launcher says on the desktop what nobody is looking at.
    options.on_focus_changed = [&p](bool focused) { p.tell(wp::FocusChanged{focused}); };
    std::string error;
    p.window = Window::open(options, &error);
    if (!p.window) return {false, error};
  }
  WindowDescription window;
  window.url = request.url;
  window.title = request.title;
  window.width = request.width;
  window.height = request.height;
  window.min_width = request.min_width;
  window.min_height = request.min_height;
  window.centered = request.centered;
  Status made = p.window->create(window, std::make_shared<LauncherClient>(p, request.downloads),
                                 request.keys, request.menu);
  if (!made.ok()) return {false, made.error()};
  return {true, ""};
}

using Handlers = wp::Handlers<Program>;

// A message that acts on the window: nothing before there is one.
template <class M>
std::function<void(Program&, const wp::Message&, const M&)> on_window(void (*act)(Window&,
                                                                                  const M&)) {
  return [act](Program& p, const wp::Message&, const M& m) {
    if (p.window) act(*p.window, m);
  };
}

const Handlers& handlers() {
  static const Handlers table = [] {
    Handlers h;
    h.on<wp::Hello>([](Program& p, const wp::Message& m, const wp::Hello&) {
      p.answer(m, wp::Hello{wp::kVersion, wp::build_id()});
    });
    h.on<wp::Ping>(
        [](Program& p, const wp::Message& m, const wp::Ping&) { p.answer(m, wp::Acknowledged{}); });
    h.on<wp::CreateRequest>(
        [](Program& p, const wp::Message& m, const wp::CreateRequest& request) {
          p.answer(m, create(p, request));
        },
        [](Program& p, const wp::Message& m) {
          p.answer(m, wp::Created{false, "the window's description is not one this program reads"});
        });
    h.on<wp::Unminimize>(
        on_window<wp::Unminimize>([](Window& w, const wp::Unminimize&) { (void)w.unminimize(); }));
    h.on<wp::Show>(on_window<wp::Show>([](Window& w, const wp::Show&) { (void)w.show(); }));
    h.on<wp::Focus>(on_window<wp::Focus>([](Window& w, const wp::Focus&) { (void)w.focus(); }));
    h.on<wp::Activate>(
        on_window<wp::Activate>([](Window& w, const wp::Activate&) { w.activate(); }));
    h.on<wp::Load>(
        on_window<wp::Load>([](Window& w, const wp::Load& m) { (void)w.load_url(m.url); }));
    h.on<wp::MenuRowChange>(on_window<wp::MenuRowChange>(
        [](Window& w, const wp::MenuRowChange& m) { w.update_menu_row(m.row); }));
    h.on<wp::ClosePanels>(
        on_window<wp::ClosePanels>([](Window& w, const wp::ClosePanels&) { w.close_panels(); }));
    // A panel asked for is always answered, with no button when there is
    // no window or no panel to show.
    h.on<wp::PanelRequest>(
        [](Program& p, const wp::Message& m, const wp::PanelRequest& request) {
          if (!p.window) return;
          p.answer(m, p.window->run_panel(request));
        },
        [](Program& p, const wp::Message& m) {
          if (p.window) p.answer(m, wp::PanelAnswer{});
        });
    return h;
  }();
  return table;
}

void dispatch(Program& p, const wp::Message& m) {
  if (m.name == wp::kReply) {
    auto it = p.waiting.find(m.reply_to);
    if (it == p.waiting.end()) return;
    auto then = std::move(it->second);
    p.waiting.erase(it);
    then(m.body);
    return;
  }
  handlers().dispatch(p, m, p.unreadable);
}

gboolean on_channel(gint, GIOCondition, gpointer data) {
  auto& p = *static_cast<Program*>(data);
  while (!p.ending) {
    auto got = wp::receive(p.channel);
    if (!got.ok()) {
      // The launcher has gone: so has the reason for this window.
      p.end();
      break;
    }
    if (!*got) break;
    dispatch(p, **got);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_signal(gpointer data) {
  static_cast<Program*>(data)->end();
  return G_SOURCE_CONTINUE;
}

}  // namespace
}  // namespace quillmere::platform

int main() {
  using namespace quillmere::platform;
  namespace wp = window_protocol;
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(wp::kChannelFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      type != SOCK_SEQPACKET) {
    std::fprintf(stderr, "quillmere-window: Quillmere starts this program for its window\n");
    return 2;
  }
  // WebKit's own processes must not hold the launcher's channel open.
  ::fcntl(wp::kChannelFd, F_SETFD, FD_CLOEXEC);
  // The launcher offers this process no EGL vendor (the window needs no GPU
  // renderer): libglvnd reads the list at its first call, made here, while
  // this is the only thread; the web view's processes, which need their EGL,
  // start without the list.
  if (std::getenv(wp::kEglVendorsVariable) != nullptr) {
    (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    ::unsetenv(wp::kEglVendorsVariable);
  }
  std::setlocale(LC_ALL, "");

  Program p;
  p.loop = g_main_loop_new(nullptr, FALSE);
  GSource* source = g_unix_fd_source_new(p.channel, G_IO_IN);
  // A panel runs a loop of its own inside this source's callback, and the
  // launcher may close it meanwhile.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, G_SOURCE_FUNC(on_channel), &p, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, &p);

  g_main_loop_run(p.loop);

  p.waiting.clear();
  if (p.window) p.window->destroy();
  p.window.reset();
  g_main_loop_unref(p.loop);
  return 0;
}
