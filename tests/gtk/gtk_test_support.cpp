#include "gtk/gtk_test_support.h"

#include <webkit2/webkit2.h>

#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <variant>

namespace quillmere::gtktest {

void stay_when_the_last_window_closes(const platform::RunEvent& event) {
  if (auto* req = std::get_if<platform::ExitRequestedEvent>(&event); req != nullptr && !req->code) {
    *req->prevent = true;
  }
}

std::string describe(const platform::RunEvent& event) {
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

bool wait_until(platform::Shell& shell, const std::function<bool()>& pred,
                std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool holds = false;
    if (!shell.run_on_main([&] { holds = pred(); })) return false;
    if (holds) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<std::string> run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             &out, nullptr, &status, nullptr);
  std::optional<std::string> result;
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
  if (layout == nullptr) return std::nullopt;
  std::vector<DbusItem> rows;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* row = g_variant_get_variant(boxed);
    DbusItem item;
    GVariant* props = nullptr;
    g_variant_get(row, "(i@a{sv}@av)", &item.id, &props, nullptr);
    item.label = lookup_string(props, "label");
    item.type = lookup_string(props, "type");
    item.toggle_type = lookup_string(props, "toggle-type");
    gboolean b = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &b)) item.enabled = b;
    if (g_variant_lookup(props, "visible", "b", &b)) item.visible = b;
    gint32 state = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) item.toggle_state = state;
    GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"));
    if (shortcut != nullptr && g_variant_n_children(shortcut) > 0) {
      GVariant* keys = g_variant_get_child_value(shortcut, 0);
      gsize n = 0;
      const gchar** parts = g_variant_get_strv(keys, &n);
      for (gsize k = 0; k < n; ++k) item.shortcut += (k > 0 ? "+" : "") + std::string(parts[k]);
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

bool click_menu(const std::string& bus_name, const std::string& indicator_id, int row_id) {
  return run_program({"gdbus", "call", "--session", "--dest", bus_name, "--object-path",
                      menu_path(indicator_id), "--method", "com.canonical.dbusmenu.Event", "--",
                      std::to_string(row_id), "clicked", "<0>", "0"})
      .has_value();
}

namespace {

using Answer = std::promise<std::optional<std::string>>;

void js_done(GObject* source, GAsyncResult* result, gpointer data) {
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

std::optional<std::string> eval_js(platform::Shell& shell, void* webview,
                                   const std::string& script) {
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
