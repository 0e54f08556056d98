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

#include "platform/linux/window/windows.h"
#include "platform/linux/window_protocol.h"

namespace quillmere::platform {
namespace {

namespace wp = window_protocol;

// This program shows one window; the launcher knows it by its own label.
constexpr char kLabel[] = "window";

struct Program {
  GMainLoop* loop = nullptr;
  int channel = wp::kChannelFd;
  std::unique_ptr<Windows> windows;
  uint32_t next_serial = 1;
  // Answers the launcher owes, by serial.
  std::map<uint32_t, std::function<void(const wp::Variant&)>> waiting;
  bool ending = false;

  // Asks the launcher; the answer reaches `then` from the loop, or never
  // when the launcher goes first.
  void ask(const char* name, GVariant* body, std::function<void(const wp::Variant&)> then) {
    const uint32_t serial = next_serial++;
    if (!wp::send(channel, wp::Message{serial, 0, name, wp::Variant(body)}).ok()) return;
    waiting[serial] = std::move(then);
  }
  void tell(const char* name, GVariant* body) {
    (void)wp::send(channel, wp::Message{0, 0, name, wp::Variant(body)});
  }
  void end() {
    if (ending) return;
    ending = true;
    // A panel's own loop would keep the program waiting for an answer.
    if (windows) windows->close_panels();
    g_main_loop_quit(loop);
  }
};

GVariant* url_body(const Url& url) {
  return g_variant_new("(ss)", url.text.c_str(), url.scheme.c_str());
}

// The page's questions, put to the launcher.
class LauncherClient final : public ViewClient {
 public:
  LauncherClient(Program& program, bool downloads) : p_(program), downloads_(downloads) {}

  void allow_navigation(const Url& url, std::function<void(bool)> answer) override {
    p_.ask(wp::kNavigation, url_body(url), [answer](const wp::Variant& b) {
      gboolean allowed = FALSE;
      if (b.is("(b)")) g_variant_get(b.get(), "(b)", &allowed);
      answer(allowed != FALSE);
    });
  }
  void new_window_requested(const Url& url) override { p_.tell(wp::kNewWindow, url_body(url)); }
  bool handles_downloads() const override { return downloads_; }
  void download_requested(const DownloadEvent& event, std::function<void(bool)> answer) override {
    p_.ask(wp::kDownloadRequested,
           g_variant_new("(sss)", event.url.text.c_str(), event.url.scheme.c_str(),
                         event.destination.c_str()),
           [answer](const wp::Variant& b) {
             gboolean proceed = FALSE;
             if (b.is("(b)")) g_variant_get(b.get(), "(b)", &proceed);
             answer(proceed != FALSE);
           });
  }
  void download_finished(const DownloadEvent& event) override {
    auto maybe = [](const std::optional<std::string>& text) {
      return g_variant_new_maybe(G_VARIANT_TYPE_STRING,
                                 text ? g_variant_new_string(text->c_str()) : nullptr);
    };
    p_.tell(wp::kDownloadFinished,
            g_variant_new("(ssb@ms@ms)", event.url.text.c_str(), event.url.scheme.c_str(),
                          event.success, maybe(event.saved_path), maybe(event.failure)));
  }
  void alert(std::string_view text, std::function<void()> answer) override {
    p_.ask(wp::kAlert, g_variant_new("(s)", std::string(text).c_str()),
           [answer](const wp::Variant&) { answer(); });
  }
  void confirm(std::string_view text, std::function<void(bool)> answer) override {
    p_.ask(wp::kConfirm, g_variant_new("(s)", std::string(text).c_str()),
           [answer](const wp::Variant& b) {
             gboolean yes = FALSE;
             if (b.is("(b)")) g_variant_get(b.get(), "(b)", &yes);
             answer(yes != FALSE);
           });
  }
  void prompt(std::string_view text, std::optional<std::string_view> initial,
              std::function<void(std::optional<std::string>)> answer) override {
    GVariant* given = initial ? g_variant_new_string(std::string(*initial).c_str()) : nullptr;
    p_.ask(wp::kPrompt,
           g_variant_new("(s@ms)", std::string(text).c_str(),
                         g_variant_new_maybe(G_VARIANT_TYPE_STRING, given)),
           [answer](const wp::Variant& b) {
             const char* reply = nullptr;
             if (b.is("(ms)")) g_variant_get(b.get(), "(m&s)", &reply);
             answer(reply != nullptr ? std::optional<std::string>(reply) : std::nullopt);
           });
  }
  void key_pressed(uint32_t id) override { p_.tell(wp::kKey, g_variant_new("(u)", id)); }
  void menu_row_chosen(uint32_t id) override { p_.tell(wp::kChoose, g_variant_new("(u)", id)); }

 private:
  Program& p_;
  bool downloads_;
};

GVariant* create(Program& p, const wp::Variant& body) {
  auto fail = [](const std::string& why) { return g_variant_new("(bs)", FALSE, why.c_str()); };
  if (p.windows && !p.windows->empty()) return fail("the window exists already");
  auto request = wp::decode_create(body);
  if (!request) return fail("the window's description is not one this program reads");
  if (!p.windows) {
    WindowsOptions options;
    options.application_id = request->application_id;
    options.window_icon = request->window_icon;
    options.fallback_page = request->fallback_page;
    options.icon_theme_dir = request->icon_theme_dir;
    // The window is all this program is for: once it has gone, and the
    // downloads it started have ended, so has the program.
    options.on_destroyed = [&p](const std::string&) {
      p.tell(wp::kDestroyed, g_variant_new("()"));
    };
    options.on_unused = [&p] { p.end(); };
    // The launcher says on the desktop what nobody is looking at.
    options.on_focus_changed = [&p](const std::string&, bool focused) {
      p.tell(wp::kFocusChanged, g_variant_new("(b)", focused));
    };
    std::string error;
    p.windows = make_windows(options, &error);
    if (!p.windows) return fail(error);
  }
  WindowSpec spec;
  spec.label = kLabel;
  spec.url = request->url;
  spec.title = request->title;
  spec.width = request->width;
  spec.height = request->height;
  spec.min_width = request->min_width;
  spec.min_height = request->min_height;
  spec.centered = request->centered;
  Status made = p.windows->create_window(
      spec, std::make_shared<LauncherClient>(p, request->downloads), request->keys, request->menu);
  return made.ok() ? g_variant_new("(bs)", TRUE, "") : fail(made.error());
}

void dispatch(Program& p, const wp::Message& m) {
  const std::string& name = m.name;
  auto reply = [&](GVariant* body) {
    if (m.serial != 0)
      (void)wp::send(p.channel, wp::Message{0, m.serial, wp::kReply, wp::Variant(body)});
  };
  if (name == wp::kReply) {
    auto it = p.waiting.find(m.reply_to);
    if (it == p.waiting.end()) return;
    auto then = std::move(it->second);
    p.waiting.erase(it);
    then(m.body);
  } else if (name == wp::kHello) {
    reply(g_variant_new("(us)", wp::kVersion, wp::build_id()));
  } else if (name == wp::kPing) {
    reply(g_variant_new("()"));
  } else if (name == wp::kCreate) {
    reply(create(p, m.body));
  } else if (!p.windows) {
    // Nothing below means anything before there is a window.
  } else if (name == wp::kUnminimize) {
    (void)p.windows->unminimize_window(kLabel);
  } else if (name == wp::kShow) {
    (void)p.windows->show_window(kLabel);
  } else if (name == wp::kFocus) {
    (void)p.windows->focus_window(kLabel);
  } else if (name == wp::kActivate) {
    p.windows->activate_windows();
  } else if (name == wp::kLoad) {
    const char* url = nullptr;
    if (m.body.is("(s)")) g_variant_get(m.body.get(), "(&s)", &url);
    if (url != nullptr) (void)p.windows->load_url(kLabel, url);
  } else if (name == wp::kMenuRow) {
    if (auto row = wp::decode_menu_row(m.body)) p.windows->update_menu_row(*row);
  } else if (name == wp::kClosePanels) {
    p.windows->close_panels();
  } else if (name == wp::kPanel) {
    auto request = wp::decode_panel(m.body);
    wp::PanelAnswer answer;
    if (request) answer = p.windows->run_panel(*request);
    reply(wp::encode_panel_answer(answer).get());
  }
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
  if (p.windows) p.windows->destroy_windows();
  p.windows.reset();
  g_main_loop_unref(p.loop);
  return 0;
}
