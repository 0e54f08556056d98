// One window program and the window it shows, the launcher's side of it:
// started from the bundle, checked to be this build's, answered for
// everything its page asks (navigation, new windows, downloads, the page's
// panels) through the window's handlers and the objc web view the page
// dialogs are installed on, pinged, and stopped when it must be. Its keys and
// menu rows, its end and its panels go to the hooks it was made with. Main
// thread only.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/linux/watched_child.h"
#include "platform/linux/window_protocol.h"
#include "platform/objc/webkit.h"
#include "platform/shell.h"

namespace quillmere::platform {

class WindowHost;

// How a window went: closed (its program ends by itself once its downloads
// are done), its program lost (ended, crashed, the channel broke) or hung.
enum class WindowEnd { Closed, Lost, Hung };

struct WindowHostHooks {
  // One of the window's keys, one of its menu's rows, by id.
  std::function<void(uint32_t id)> key_pressed;
  std::function<void(uint32_t id)> row_chosen;
  // The window has gone; called each time the host hears of it, so the
  // receiver calls end() and acts when that says it is the first.
  std::function<void(WindowHost&, WindowEnd)> ended;
  // The program has ended and been collected.
  std::function<void(WindowHost&)> collected;
  // The page waits for a panel (true) or no longer does: panels shown
  // meanwhile are this window's.
  std::function<void(WindowHost&, bool)> asking;
};

// Where and how to start a window program.
struct WindowProgram {
  std::string path;
  // Asked twice within the bound; one that leaves a ping unanswered this long is hung.
  std::chrono::milliseconds answer_bound{10000};
};

class WindowHost : public std::enable_shared_from_this<WindowHost> {
 public:
  // Starts the program, checks its build and has it make the window, holding
  // the loop meanwhile (within bounds). A program that fails is stopped.
  static Result<std::shared_ptr<WindowHost>> start(const WindowProgram& program, WindowSpec spec,
                                                   window_protocol::CreateRequest request,
                                                   WindowHostHooks hooks);
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;
  ~WindowHost();

  const std::string& label() const { return label_; }
  // As the window program last said of its window.
  bool focused() const { return focused_; }
  // Shown on request and not yet known to be answering: if it turns out to
  // hang, the request is for a fresh window.
  bool open_pending() const { return open_pending_; }
  bool gone() const { return gone_; }
  // The window's web view as the page dialogs see it, with its UI delegate.
  objc::WKWebView* web_view() const { return objc_view_; }

  Status unminimize();
  Status show();
  Status focus();
  Status load(const std::string& url);
  // To the front, when visible.
  void activate();
  void row_changed(const window_protocol::MenuRow& row);
  // Shows the panel in the window and waits for its answer in a loop of its
  // own; nullopt when none came (the program went, or could not be asked).
  std::optional<window_protocol::PanelAnswer> run_panel(
      const window_protocol::PanelRequest& request);
  // Ends every panel as if no button had ended it.
  void close_panels();

  // The window has gone: a program that will not end by itself is stopped,
  // and its end is watched for (collected). False when it had gone already.
  bool end(WindowEnd how);
  // True when the program has ended already; otherwise its end is watched.
  bool watch_exit();
  // Stops the program at once, with no word to anyone: the loop is ending.
  void destroy();

 private:
  struct PanelWait {
    bool done = false;
    std::optional<window_protocol::PanelAnswer> answer;
    GMainLoop* loop = nullptr;
  };

  WindowHost(std::string label, process::Child child, Fd channel, WindowHostHooks hooks);
  template <class M>
  Status tell(const M& m);
  template <class M>
  uint32_t ask(const M& m);
  template <class A>
  void answer(const window_protocol::Message& question, const A& a);
  void attach(WindowSpec spec, std::chrono::milliseconds answer_bound);
  bool read_channel();
  void dispatch(const window_protocol::Message& m);
  void reply_came(const window_protocol::Message& m);
  void release_panel_waits();
  static const window_protocol::Handlers<WindowHost>& handlers();
  static gboolean on_channel(gint, GIOCondition, gpointer data);
  static gboolean on_ping(gpointer data);

  std::string label_;
  WatchedChild child_;
  Fd channel_;
  WindowHostHooks hooks_;
  window_protocol::Unreadable unreadable_{"Quillmere", "window program"};
  guint channel_source_ = 0;
  guint ping_source_ = 0;  // asks now and then whether it still answers
  std::chrono::milliseconds answer_bound_{0};
  uint32_t next_serial_ = 1;
  // A ping not yet answered, and since when (monotonic µs; 0: none).
  gint64 ping_sent_ = 0;
  uint32_t ping_serial_ = 0;
  bool gone_ = false;
  bool focused_ = false;
  bool open_pending_ = false;
  // The window's handlers, as the program gave them.
  std::function<bool(const Url&)> on_navigation_;
  std::function<NewWindowAnswer(const Url&)> on_new_window_;
  std::function<bool(const DownloadEvent&)> on_download_;
  objc::WKWebView* objc_view_ = nullptr;
  objc::id delegate_ = nullptr;
  // Panel answers waited for, by serial; set when the answer comes.
  std::map<uint32_t, PanelWait*> panel_waits_;
};

}  // namespace quillmere::platform
