// The page's alert, confirm and prompt reaching the web view's delegate and
// shown as the window library's panels, answered as the user would.
#include "dialogs/page_dialogs.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "gtk/gtk_test_support.h"
#include "window/window_scenario.h"

namespace quillmere::platform::windowtest {
namespace {

using gtktest::describe;
using gtktest::eval_js;
using gtktest::wait_until;

// A page panel as the user sees it.
struct PanelSeen {
  // Filled on the main thread while the panel is open and compared after the program has run, so
  // the texts are copies. The parent is a bare pointer and is then only compared by address, not
  // followed.
  std::string headline, informative;
  Strings buttons;
  std::optional<std::string> field;  // the text field's text, when there is one
  bool field_focused = false;
  int field_width = 0, field_height = 0;
  bool modal = false;
  GtkWindow* parent = nullptr;
};

// Marks a panel as answered. The stored value is the panel's own pointer, and only its not being
// null counts. An answered panel that is still visible would otherwise be taken for the next one.
constexpr char kAnswered[] = "test-answered";

// The panel on screen that the test has not answered yet (main thread).
GtkMessageDialog* open_panel() {
  GList* all = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        g_object_get_data(G_OBJECT(l->data), kAnswered) == nullptr) {
      found = GTK_MESSAGE_DIALOG(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// Null when the panel has no entry, which is how read_panel tells a prompt from a confirm or an
// alert. The helpers that type or press Return in the field don't check for null, so they are for
// prompts only.
GtkEntry* panel_field(GtkMessageDialog* panel) {
  GList* children =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(panel)));
  GtkEntry* entry = nullptr;
  for (GList* l = children; l != nullptr; l = l->next) {
    if (GTK_IS_ENTRY(l->data)) entry = GTK_ENTRY(l->data);
  }
  g_list_free(children);
  return entry;
}

PanelSeen read_panel(GtkMessageDialog* panel) {
  PanelSeen seen;
  gchar* headline = nullptr;
  gchar* informative = nullptr;
  // g_object_get hands out copies that the caller frees, and null for a text that was never set,
  // which is read as empty.
  g_object_get(panel, "text", &headline, "secondary-text", &informative, nullptr);
  seen.headline = headline != nullptr ? headline : "";
  seen.informative = informative != nullptr ? informative : "";
  g_free(headline);
  g_free(informative);
  // The buttons answer with 0, 1, 2 and so on, so the first number without a widget ends the list:
  // OK and Cancel are found at 0 and 1, and 2 stops the loop. The labels come in that order,
  // whatever their places on screen.
  for (int i = 0;; ++i) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(panel), i);
    if (button == nullptr) break;
    seen.buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  if (GtkEntry* entry = panel_field(panel)) {
    seen.field = gtk_entry_get_text(entry);
    seen.field_focused = gtk_window_get_focus(GTK_WINDOW(panel)) == GTK_WIDGET(entry);
    // The size asked for, not the one the layout gave, so the theme and the panel's width don't
    // change it.
    gtk_widget_get_size_request(GTK_WIDGET(entry), &seen.field_width, &seen.field_height);
  }
  seen.modal = gtk_window_get_modal(GTK_WINDOW(panel));
  seen.parent = gtk_window_get_transient_for(GTK_WINDOW(panel));
  return seen;
}

// Waits for the next panel, reads it and ends it with act, as the user would.
std::optional<PanelSeen> answer_panel(Shell& shell,
                                      const std::function<void(GtkMessageDialog*)>& act) {
  GtkMessageDialog* panel = nullptr;
  // The condition leaves the panel it found in the variable. If none appears in time the result is
  // nullopt, which the test reports for that panel's index.
  if (!wait_until(shell, [&] { return (panel = open_panel()) != nullptr; })) return std::nullopt;
  PanelSeen seen;
  shell.run_on_main([&] {
    // Reading and marking come before act, because act may end the panel and its widgets with it.
    seen = read_panel(panel);
    g_object_set_data(G_OBJECT(panel), kAnswered, panel);
    act(panel);
  });
  return seen;
}

// Activates whichever button is the default, so it gives OK only if the panel made OK its default.
void press_return(GtkMessageDialog* panel) {
  gtk_window_activate_default(GTK_WINDOW(panel));
}

std::function<void(GtkMessageDialog*)> click(int button) {
  return [button](GtkMessageDialog* panel) {
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(panel), button)));
  };
}

// Replaces the whole text of the field, then ends the panel with then. Both are captured by value
// because the returned function is called after this one has returned.
std::function<void(GtkMessageDialog*)> type(std::string text,
                                            std::function<void(GtkMessageDialog*)> then) {
  return [text, then](GtkMessageDialog* panel) {
    gtk_entry_set_text(panel_field(panel), text.c_str());
    then(panel);
  };
}

// Activates the entry and not a button: the prompt is answered only if the entry passes Return on
// to the panel.
void return_in_field(GtkMessageDialog* panel) {
  gtk_widget_activate(GTK_WIDGET(panel_field(panel)));
}

void close_panel(GtkMessageDialog* panel) {
  gtk_window_close(GTK_WINDOW(panel));
}

TEST(GtkWindows, PageDialogsReachTheDelegateAndItsPanels) {
  LinuxShell shell(loop_options("app.quillmere.test.dialogs"));
  TestWindow program(shell, window_options("app.quillmere.test.dialogs"));
  Seen seen;
  void* view = nullptr;
  GtkWindow* window = nullptr;
  objc::WKWebView* native = nullptr;
  std::optional<std::string> bare, answered;
  std::vector<std::optional<PanelSeen>> panels;
  std::optional<PanelSeen> left_open;
  // The delegate class lives for the whole process: the page is asked before
  // the panel methods are added to it.
  bool page_loaded = false;
  // typeof turns alert's undefined into the string "undefined"; JSON.stringify would write a bare
  // undefined in an array as null, like a cancelled prompt.
  const std::string bare_script =
      "JSON.stringify([confirm('c'), prompt('p', 'd'), prompt('q'), typeof alert('a')])";
  // Each call holds the script until its panel is answered, so the seven panels come one at a time
  // and in this order.
  const std::string script =
      "JSON.stringify([confirm('Delete \u201ca.png\u201d?'), confirm('c2'), prompt('p', 'd'), "
      "prompt('p2', 'd2'), prompt('q'), confirm('gone'), typeof alert('')])";

  auto result = program.run(
      [&]() -> Status {
        if (Status st = program.create_window(main_window(seen)); !st.ok()) return st;
        view = program->web_view();
        window = window_of(view);
        native = program.native();
        return {};
      },
      [&] {
        page_loaded = wait_until(shell, [&] {
          return native != nullptr && !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view));
        });
        if (page_loaded) {
          bare = eval_js(shell, view, bare_script);
          shell.run_on_main([&] { dialogs::install_page_dialogs(native); });
          // The script can't return before its panels are answered, so it is awaited on another
          // thread while this one answers them. pending.get() below joins it before the captured
          // variables go away.
          auto pending =
              std::async(std::launch::async, [&] { return eval_js(shell, view, script); });
          // One answer for each call in the script, in the same order: Return, Cancel, typed text
          // with Return, edited text with Cancel, OK on an empty field, the window closed, and OK
          // on the alert.
          panels.push_back(answer_panel(shell, press_return));
          panels.push_back(answer_panel(shell, click(1)));
          panels.push_back(answer_panel(shell, type("typed", return_in_field)));
          panels.push_back(answer_panel(shell, type("edited", click(1))));
          panels.push_back(answer_panel(shell, click(0)));
          panels.push_back(answer_panel(shell, close_panel));
          panels.push_back(answer_panel(shell, click(0)));
          answered = pending.get();

          // Ending the program while a panel is open closes the panel.
          shell.run_on_main([&] {
            // Sent without a callback: nobody waits for this answer, since the program ends while
            // the question is still open.
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "confirm('left open')", -1,
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
          });
          left_open = answer_panel(shell, [&](GtkMessageDialog*) { program.end(); });
        }
      },
      [&](const RunEvent& e) { seen.events.push_back(describe(e)); });
  ASSERT_TRUE(result.ok()) << result.error();
  // Every later check needs the page: say so rather than report empty answers.
  ASSERT_TRUE(page_loaded) << "the page never finished loading";
  EXPECT_EQ(bare, R"([false,null,null,"undefined"])");
  // The edited text is dropped on Cancel and gives null, while OK on an untouched empty field
  // gives "". Closing the panel counts as Cancel, hence false for 'gone'.
  EXPECT_EQ(answered, R"([true,false,"typed",null,"",false,"undefined"])");

  struct Expected {
    std::string informative;
    Strings buttons;
    std::optional<std::string> field;
  };
  // A field of "" is a prompt without a default text, which still shows an entry; nullopt means
  // there is no entry at all.
  const std::vector<Expected> expected = {
      {"Delete \u201ca.png\u201d?", {"OK", "Cancel"}, std::nullopt},
      {"c2", {"OK", "Cancel"}, std::nullopt},
      {"p", {"OK", "Cancel"}, "d"},
      {"p2", {"OK", "Cancel"}, "d2"},
      {"q", {"OK", "Cancel"}, ""},
      {"gone", {"OK", "Cancel"}, std::nullopt},
      {"", {"OK"}, std::nullopt},
  };
  ASSERT_EQ(panels.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(panels[i].has_value());
    const PanelSeen& p = *panels[i];
    EXPECT_EQ(p.headline, "Quillmere");
    EXPECT_EQ(p.informative, expected[i].informative);
    EXPECT_EQ(p.buttons, expected[i].buttons);
    EXPECT_EQ(p.field, expected[i].field);
    if (p.field) {
      EXPECT_TRUE(p.field_focused);
      EXPECT_EQ(p.field_width, 320);
      EXPECT_EQ(p.field_height, 24);
    }
    EXPECT_TRUE(p.modal);
    EXPECT_EQ(p.parent, window);
  }
  ASSERT_TRUE(left_open.has_value());
  EXPECT_EQ(left_open->informative, "left open");
  // No "destroyed main" here, unlike when the user closes the window: the program was ended with
  // its window still there.
  EXPECT_EQ(seen.events, (Strings{"exit-requested 0", "exit"}));
}

}  // namespace
}  // namespace quillmere::platform::windowtest
