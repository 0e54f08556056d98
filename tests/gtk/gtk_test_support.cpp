/*
 * Lets a test scenario drive a running GTK shell and observe it from two sides. Inside the
 * process, wait_until and eval_js hand work to the main thread through run_on_main and wait for
 * the outcome. From outside, the menu and indicator helpers start gdbus as a child process and
 * read its exit status and printed text. read_on_panel stands apart: it is pure pixel arithmetic
 * over two images and needs no shell. Failures come back as false or nullopt, so the caller has to
 * check them.
 */
#include "gtk/gtk_test_support.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <variant>

namespace quillmere::gtktest {

void stay_when_the_last_window_closes(const platform::RunEvent& event) {
  // The test is for an absent code, not a zero one: request_exit(0) carries a code and still ends
  // the loop. The answer travels back through the pointer, which is why a const event is enough.
  if (auto* req = std::get_if<platform::ExitRequestedEvent>(&event); req != nullptr && !req->code) {
    *req->prevent = true;
  }
}

std::string describe(const platform::RunEvent& event) {
  // The last branch takes whatever the others leave and needs a label, so a new event type without
  // one fails to compile here.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, platform::ExitRequestedEvent>) {
          return "exit-requested " + (e.code ? std::to_string(*e.code) : std::string("none"));
        } else if constexpr (std::is_same_v<E, platform::ExitEvent>) {
          return "exit";
        } else if constexpr (std::is_same_v<E, platform::ReopenEvent>) {
          return "reopen";
        } else {
          return "destroyed " + e.label;
        }
      },
      event);
}

// The deadline is checked before each ask, so a zero limit returns false without calling pred. A
// pred that blocks can overrun the limit.
bool wait_until(platform::Shell& shell, const std::function<bool()>& pred,
                std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool holds = false;
    // holds may be captured by reference because run_on_main returns only after the task has run;
    // false means it could not run, and asking again is pointless.
    if (!shell.run_on_main([&] { holds = pred(); })) return false;
    if (holds) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<std::string> run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // g_spawn_sync finds the end of the argument list by this null.
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             &out, nullptr, &status, nullptr);
  std::optional<std::string> result;
  // ok says only that the program started; the wait status tells whether it exited with 0. A
  // success that printed nothing gives an empty string, distinct from nullopt.
  if (ok && g_spawn_check_wait_status(status, nullptr)) result = out != nullptr ? out : "";
  g_free(out);
  return result;
}

std::optional<std::string> gdbus_call(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gdbus", "call", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto out = run_program(argv);
    // Checked after the attempt, so the command runs at least once, and the last failure is
    // returned as nullopt.
    if (out || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(50ms);
  }
}

namespace {

std::string menu_path(const std::string& indicator_id) {
  return "/org/ayatana/NotificationItem/" + indicator_id + "/Menu";
}

std::string lookup_string(GVariant* props, const char* key) {
  const char* s = nullptr;
  // "&s" borrows the text from props; returning it as std::string copies it before the caller
  // releases props. A missing key, or one of another type, gives "".
  if (g_variant_lookup(props, key, "&s", &s)) return s;
  return "";
}

}  // namespace

std::optional<std::vector<DbusItem>> read_menu(const std::string& bus_name,
                                               const std::string& indicator_id) {
  // "--" keeps gdbus from reading -1 as an option.
  auto out = gdbus_call({"--dest", bus_name, "--object-path", menu_path(indicator_id), "--method",
                         "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  if (!out) return std::nullopt;
  GVariant* layout =
      g_variant_parse(G_VARIANT_TYPE("(u(ia{sv}av))"), out->c_str(), nullptr, nullptr, nullptr);
  // Text that doesn't parse gives nullopt, while a menu without rows gives an empty vector.
  if (layout == nullptr) return std::nullopt;
  std::vector<DbusItem> rows;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Elements of an "av" array are wrapped in a variant, so each row is unwrapped before its
    // fields can be read.
    GVariant* row = g_variant_get_variant(boxed);
    DbusItem item;
    GVariant* props = nullptr;
    // The null skips the row's own children: only the top level of the menu is returned.
    g_variant_get(row, "(i@a{sv}@av)", &item.id, &props, nullptr);
    item.label = lookup_string(props, "label");
    item.type = lookup_string(props, "type");
    item.toggle_type = lookup_string(props, "toggle-type");
    gboolean b = TRUE;
    // A failed lookup leaves the DbusItem default standing, so a row that omits "enabled" counts
    // as enabled.
    if (g_variant_lookup(props, "enabled", "b", &b)) item.enabled = b;
    if (g_variant_lookup(props, "visible", "b", &b)) item.visible = b;
    gint32 state = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) item.toggle_state = state;
    GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"));
    if (shortcut != nullptr && g_variant_n_children(shortcut) > 0) {
      // Only the first key combination is kept: [["Control", "o"]] becomes "Control+o".
      GVariant* keys = g_variant_get_child_value(shortcut, 0);
      gsize n = 0;
      const gchar** parts = g_variant_get_strv(keys, &n);
      for (gsize k = 0; k < n; ++k) item.shortcut += (k > 0 ? "+" : "") + std::string(parts[k]);
      // Frees the array alone; the strings belong to keys, released next.
      g_free(parts);
      g_variant_unref(keys);
    }
    if (shortcut != nullptr) g_variant_unref(shortcut);
    g_variant_unref(props);
    g_variant_unref(row);
    g_variant_unref(boxed);
    rows.push_back(item);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return rows;
}

// Sent once, without the retry of gdbus_call, since a repeat could click the row twice.
bool click_menu(const std::string& bus_name, const std::string& indicator_id, int row_id) {
  return run_program({"gdbus", "call", "--session", "--dest", bus_name, "--object-path",
                      menu_path(indicator_id), "--method", "com.canonical.dbusmenu.Event", "--",
                      std::to_string(row_id), "clicked", "<0>", "0"})
      .has_value();
}

bool call_item(const std::string& bus_name, const std::string& indicator_id,
               const std::vector<std::string>& method_and_args) {
  // method_and_args must hold at least the method name; at(0) throws on an empty list.
  std::vector<std::string> argv = {"gdbus",
                                   "call",
                                   "--session",
                                   "--dest",
                                   bus_name,
                                   "--object-path",
                                   "/org/ayatana/NotificationItem/" + indicator_id,
                                   "--method",
                                   "org.kde.StatusNotifierItem." + method_and_args.at(0),
                                   "--"};
  argv.insert(argv.end(), method_and_args.begin() + 1, method_and_args.end());
  return run_program(argv).has_value();
}

namespace {

// Relative luminance of an sRGB grey or channel mix, 0 to 1.
double luminance(double r, double g, double b) {
  auto linear = [](double c) {
    c /= 255;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

double contrast(double l1, double l2) {
  // Order doesn't matter: the lighter goes on top, giving 1 for equal luminances and 21 for black
  // against white.
  return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
}

}  // namespace

IconReading read_on_panel(const platform::RgbaImage& icon, const platform::RgbaImage& silhouette,
                          uint8_t panel, double contrast_wanted) {
  const int w = static_cast<int>(icon.width), h = static_cast<int>(icon.height);
  const size_t n = static_cast<size_t>(w) * h;
  const double panel_luminance = luminance(panel, panel, panel);
  std::vector<bool> seen(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &icon.pixels[i * 4];
    // Blends the channel over the panel by the pixel's alpha: black at alpha 128 on panel 240
    // gives 240 * 127 / 255, about 119.5. A fully transparent pixel becomes the panel itself, with
    // contrast 1.
    auto over = [&](int c) { return (p[c] * p[3] + panel * (255.0 - p[3])) / 255; };
    seen[i] = contrast(luminance(over(0), over(1), over(2)), panel_luminance) >= contrast_wanted;
  }
  // The panel reaches in from the edges wherever nothing seen stands in its way.
  std::vector<bool> panel_reaches(n);
  std::vector<int> todo;
  auto reach = [&](int x, int y) {
    const size_t i = static_cast<size_t>(y) * w + x;
    // The bounds tests must come first, as i is meaningless for a point outside the image. Marking
    // before pushing queues each pixel at most once, so the fill ends.
    if (x < 0 || y < 0 || x >= w || y >= h || seen[i] || panel_reaches[i]) return;
    panel_reaches[i] = true;
    todo.push_back(static_cast<int>(i));
  };
  for (int x = 0; x < w; ++x) reach(x, 0), reach(x, h - 1);
  for (int y = 0; y < h; ++y) reach(0, y), reach(w - 1, y);
  while (!todo.empty()) {
    const int i = todo.back();
    todo.pop_back();
    const int x = i % w, y = i / w;
    // Four neighbours, no diagonals: an outline whose pixels touch only at corners still keeps the
    // panel out.
    reach(x + 1, y), reach(x - 1, y), reach(x, y + 1), reach(x, y - 1);
  }
  auto opacity = [&](int x, int y) {
    return silhouette.pixels[(static_cast<size_t>(y) * w + x) * 4 + 3];
  };
  auto near_silhouette = [&](int x, int y) {
    // A 7 by 7 square, so a pixel 3 across and 3 down still counts as near. Any opacity above 0
    // counts here, unlike the 128 needed for drawn.
    for (int dy = -3; dy <= 3; ++dy) {
      for (int dx = -3; dx <= 3; ++dx) {
        const int nx = x + dx, ny = y + dy;
        if (nx >= 0 && ny >= 0 && nx < w && ny < h && opacity(nx, ny) > 0) return true;
      }
    }
    return false;
  };
  IconReading reading;
  int drawn = 0, inside = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Shape is what the fill could not reach: pixels that stand out plus those they enclose.
      const bool shape = !panel_reaches[static_cast<size_t>(y) * w + x];
      if (opacity(x, y) >= 128) {
        ++drawn;
        inside += shape;
      }
      if (shape && !near_silhouette(x, y)) ++reading.stray;
    }
  }
  // With 200 drawn pixels and 150 inside, covered is 0.75; a silhouette with nothing drawn gives 0
  // instead of dividing by zero.
  reading.covered = drawn > 0 ? static_cast<double>(inside) / drawn : 0;
  return reading;
}

namespace {

using Answer = std::promise<std::optional<std::string>>;

void js_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership of the heap-held shared_ptr from eval_js, so it is freed on every return path.
  std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(data));
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value == nullptr) {
    (*answer)->set_value(std::nullopt);
    return;
  }
  gchar* text =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  (*answer)->set_value(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
  g_free(text);
  g_object_unref(value);
}

}  // namespace

// Call from a worker: js_done needs the main loop, which a wait on the main thread would block
// until the time limit.
std::optional<std::string> eval_js(platform::Shell& shell, void* webview,
                                   const std::string& script) {
  // Shared with the callback, so a script that finishes after the wait was given up still has a
  // live promise to set.
  auto answer = std::make_shared<Answer>();
  auto future = answer->get_future();
  bool posted = shell.run_on_main([&] {
    webkit_web_view_evaluate_javascript(static_cast<WebKitWebView*>(webview), script.c_str(), -1,
                                        nullptr, nullptr, nullptr, js_done,
                                        new std::shared_ptr<Answer>(answer));
  });
  if (!posted || future.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace quillmere::gtktest
