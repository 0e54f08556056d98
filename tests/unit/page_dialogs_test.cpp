/*
 * Drives the alert, confirm and prompt panels of a web page from the web view's request to the
 * answer its handler gets. install_page_dialogs adds the panel methods to the class of the view's
 * delegate, so a test must call it before asking the view for a panel. The panel then builds an
 * NSAlert, which reaches the fixture's presenter instead of a screen. The presenter records what
 * would be seen and returns the answer the test has set, and the panel turns that into the page's
 * result.
 */
#include "dialogs/page_dialogs.h"

#include <gtest/gtest.h>

#include <optional>

namespace quillmere {
namespace {

using dialogs::install_page_dialogs;
using objc::Block;
using objc::BOOL;
using objc::NSAlert;
using objc::NSModalResponse;
using objc::NSString;
using objc::NSTextField;
using objc::Ref;
using objc::WKWebView;
using Strings = std::vector<std::string>;

// Buttons are told apart by their order alone, so OK has to be added to the alert before Cancel.
constexpr NSModalResponse kOk = objc::NSAlertFirstButtonReturn;
constexpr NSModalResponse kCancel = objc::NSAlertSecondButtonReturn;

objc::SEL sel(std::string_view name) {
  return objc::sel_registerName(name);
}

// What the user was shown in one panel.
struct Shown {
  std::string headline;
  std::string text;
  Strings buttons;
  // Whether the app was brought to the front once more for this panel, before it was presented.
  bool activated_before = false;
  bool has_field = false;
  objc::NSRect field_frame;
  bool field_is_first_responder = false;
  std::string field_text;
};

// A web view whose delegate is of a class of its own, and a presenter that
// records each panel, types into the prompt's field and presses a button.
class PageDialogs : public ::testing::Test {
 protected:
  // Both hooks capture this and are set outside the fixture, so TearDown has to clear them before
  // the fixture is gone. The delegate is set here but the panels are not installed, which leaves a
  // test free to change the class first.
  void SetUp() override {
    objc::set_activation_hook([this](BOOL flag) { activations.push_back(flag); });
    objc::set_alert_presenter([this](NSAlert& alert) { return present(alert); });
    view->setUIDelegate(delegate.get());
  }
  void TearDown() override {
    objc::set_alert_presenter({});
    objc::set_activation_hook({});
  }

  NSModalResponse present(NSAlert& alert) {
    Shown s;
    s.headline = alert.messageText();
    s.text = alert.informativeText();
    s.buttons = alert.buttonTitles();
    // Expects one activation for each panel: the first is presented with shown still empty, so
    // exactly one must have been recorded, and the second needs two. This must be worked out
    // before the push_back below, which changes the count.
    s.activated_before = activations.size() == shown.size() + 1 && activations.back();
    // An alert or confirm has no text field, so the cast gives null and the field's entries keep
    // their defaults.
    if (auto* field = dynamic_cast<NSTextField*>(alert.accessoryView())) {
      s.has_field = true;
      s.field_frame = field->frame();
      s.field_is_first_responder = alert.window()->initialFirstResponder() == field;
      // Read before the typed text replaces it, so that field_text holds the default the user was
      // shown.
      s.field_text = field->stringValue()->UTF8String();
      if (typed) field->setStringValue(NSString::stringWithUTF8String(*typed).get());
    }
    shown.push_back(s);
    return answer;
  }

  // Members are built in this order, and the delegate needs cls. The tests count on each fixture
  // getting a class without panel methods, though the name is the same: one of them checks how a
  // view answers without them, another adds its own alert first.
  objc::Class cls = objc::make_class("PageDialogsTestDelegate");
  Ref<objc::Object> delegate = Ref<objc::Object>::adopt(objc::make_object(cls));
  Ref<WKWebView> view = Ref<WKWebView>::adopt(WKWebView::new_());

  // OK unless a test says otherwise; it is read when the panel is presented, so it can be changed
  // between panels.
  NSModalResponse answer = kOk;
  std::optional<std::string> typed;  // what the user types into a field before answering
  std::vector<Shown> shown;
  std::vector<BOOL> activations;
};

TEST_F(PageDialogs, InstallAddsTheThreePanelsWithTheirEncodings) {
  install_page_dialogs(view.get());
  // In the encodings v is the void result, "@:" the receiver and selector, each further "@" an
  // object and "@?" the handler's block. Alert and confirm take the view, message and frame;
  // prompt has one "@" more for its default text. The order must match the functions' parameters.
  const std::tuple<std::string_view, objc::IMP, std::string> expected[] = {
      {objc::kAlertPanelSelector, reinterpret_cast<objc::IMP>(&dialogs::page_alert_panel),
       "v@:@@@@?"},
      {objc::kConfirmPanelSelector, reinterpret_cast<objc::IMP>(&dialogs::page_confirm_panel),
       "v@:@@@@?"},
      {objc::kTextInputPanelSelector, reinterpret_cast<objc::IMP>(&dialogs::page_prompt_panel),
       "v@:@@@@@?"},
  };
  for (const auto& [selector, imp, types] : expected) {
    auto method = objc::class_getInstanceMethod(cls, sel(selector));
    // The method is dereferenced below, so a missing one ends the test here.
    ASSERT_TRUE(method) << selector;
    EXPECT_EQ(method->imp, imp) << selector;
    EXPECT_EQ(method->types, types) << selector;
  }
  // The methods go into the existing delegate's class; the delegate itself must not be swapped for
  // another.
  EXPECT_EQ(view->UIDelegate(), delegate.get());
}

TEST_F(PageDialogs, AlertWithAnEmptyMessage) {
  install_page_dialogs(view.get());
  objc::run_alert_panel(view.get(), "");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].headline, "Quillmere");
  EXPECT_EQ(shown[0].text, "");
  EXPECT_EQ(shown[0].buttons, Strings{"OK"});
  EXPECT_FALSE(shown[0].has_field);
  EXPECT_TRUE(shown[0].activated_before);
}

TEST_F(PageDialogs, ConfirmIsTrueOnlyWhenOkEndsIt) {
  install_page_dialogs(view.get());
  // NSModalResponseAbort stands for a panel that ended without a button being pressed. It must
  // count as a refusal, so the result has to come from comparing with OK, not from ruling out
  // Cancel.
  const std::pair<NSModalResponse, bool> cases[] = {
      {kOk, true}, {kCancel, false}, {objc::NSModalResponseAbort, false}};
  for (const auto& [response, result] : cases) {
    answer = response;
    EXPECT_EQ(objc::run_confirm_panel(view.get(), "Delete 3 images?"), result) << response;
  }
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].headline, "Quillmere");
  EXPECT_EQ(shown[0].text, "Delete 3 images?");
  EXPECT_EQ(shown[0].buttons, (Strings{"OK", "Cancel"}));
  EXPECT_TRUE(shown[0].activated_before);
}

TEST_F(PageDialogs, PromptGivesTheFieldOnOkAndNullOtherwise) {
  install_page_dialogs(view.get());
  struct Case {
    std::optional<std::string> default_text;
    std::optional<std::string> typed;
    NSModalResponse response;
    std::optional<std::string> result;
  };
  // OK on an empty field gives "", which the page must be able to tell from the null of a cancel.
  // The text "abcd" typed before Cancel is thrown away, and a missing default shows as an empty
  // field.
  const Case cases[] = {
      {"abc", std::nullopt, kOk, "abc"},          {"abc", "abcd", kCancel, std::nullopt},
      {"abc", "caf\xC3\xA9", kOk, "caf\xC3\xA9"}, {std::nullopt, std::nullopt, kOk, ""},
      {"", std::nullopt, kCancel, std::nullopt},
  };
  for (const auto& c : cases) {
    typed = c.typed;
    answer = c.response;
    // Stays empty when the case has no default, so that no default is passed on rather than an
    // empty one. The view points into c, which outlives the call.
    std::optional<std::string_view> default_text;
    if (c.default_text) default_text = *c.default_text;
    EXPECT_EQ(objc::run_text_input_panel(view.get(), "Name?", default_text), c.result);
    ASSERT_FALSE(shown.empty());
    const Shown& s = shown.back();
    EXPECT_EQ(s.headline, "Quillmere");
    EXPECT_EQ(s.text, "Name?");
    EXPECT_EQ(s.buttons, (Strings{"OK", "Cancel"}));
    EXPECT_TRUE(s.has_field);
    EXPECT_EQ(s.field_text, c.default_text.value_or(""));
    EXPECT_TRUE(s.field_is_first_responder);
    EXPECT_EQ(s.field_frame.origin.x, 0);
    EXPECT_EQ(s.field_frame.origin.y, 0);
    EXPECT_EQ(s.field_frame.size.width, 320);
    EXPECT_EQ(s.field_frame.size.height, 24);
    EXPECT_TRUE(s.activated_before);
  }
}

// WebKit passes nil strings at times; they show as empty text, and every
// handler is called exactly once however the panel ends.
TEST_F(PageDialogs, EachHandlerRunsOnceAndNilCountsAsEmpty) {
  // The panel functions are called directly here, since that lets the test pass nil for message,
  // frame and default text and hold the handlers itself.
  objc::id self = delegate.get();
  for (NSModalResponse response : {kOk, kCancel, objc::NSModalResponseAbort}) {
    answer = response;
    typed = "typed";
    auto alert_done = Block<>::make([] {});
    std::vector<BOOL> confirmed;
    auto confirm_done = Block<BOOL>::make([&](BOOL b) { confirmed.push_back(b); });
    std::vector<std::optional<std::string>> prompted;
    auto prompt_done = Block<NSString*>::make([&](NSString* s) {
      prompted.push_back(s ? std::optional<std::string>(s->UTF8String()) : std::nullopt);
    });
    dialogs::page_alert_panel(self, sel(objc::kAlertPanelSelector), view.get(), nullptr, nullptr,
                              alert_done.get());
    dialogs::page_confirm_panel(self, sel(objc::kConfirmPanelSelector), view.get(), nullptr,
                                nullptr, confirm_done.get());
    dialogs::page_prompt_panel(self, sel(objc::kTextInputPanelSelector), view.get(), nullptr,
                               nullptr, nullptr, prompt_done.get());
    EXPECT_EQ(alert_done->calls(), 1);
    EXPECT_EQ(confirm_done->calls(), 1);
    EXPECT_EQ(prompt_done->calls(), 1);
    // Comparing whole lists checks the number of answers along with their value: a second call
    // would add an element.
    EXPECT_EQ(confirmed, std::vector<BOOL>{response == kOk});
    EXPECT_EQ(prompted, (std::vector<std::optional<std::string>>{
                            response == kOk ? std::optional<std::string>("typed") : std::nullopt}));
  }
  // Three responses times three panels. The typed text reaches only the prompt's field, after its
  // empty default was recorded.
  ASSERT_EQ(shown.size(), 9u);
  for (const auto& s : shown) {
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.field_text, "");
  }
}

// Kept outside the fixture because own_alert is a plain function, installed as a method, and can
// capture nothing. It outlives a test, hence the reset before it is counted.
int own_alerts = 0;
// Takes the same parameters as the alert panel, to match the encoding it is added under, and calls
// done because the web view waits for its handler.
void own_alert(objc::id, objc::SEL, WKWebView*, NSString*, objc::id, Block<>* done) {
  ++own_alerts;
  (*done)();
}

TEST_F(PageDialogs, AnAlertTheClassHasIsKept) {
  auto own = reinterpret_cast<objc::IMP>(&own_alert);
  // Has to come before the install, which must then leave this method alone and add just the two
  // that are missing.
  ASSERT_TRUE(objc::class_addMethod(cls, sel(objc::kAlertPanelSelector), own, "v@:@@@@?"));
  install_page_dialogs(view.get());
  EXPECT_EQ(objc::class_getInstanceMethod(cls, sel(objc::kAlertPanelSelector))->imp, own);
  EXPECT_TRUE(objc::instancesRespondToSelector(cls, sel(objc::kConfirmPanelSelector)));
  EXPECT_TRUE(objc::instancesRespondToSelector(cls, sel(objc::kTextInputPanelSelector)));
  own_alerts = 0;
  objc::run_alert_panel(view.get(), "hello");
  EXPECT_EQ(own_alerts, 1);
  // The presenter was not reached, so the class's own alert ran in place of the installed one, not
  // beside it.
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(objc::run_confirm_panel(view.get(), "sure?"));
  EXPECT_EQ(shown.size(), 1u);
}

// A second window's web view has a delegate of the same class: nothing is
// added again, and its panels work.
TEST_F(PageDialogs, ASecondWebViewOfTheSameClass) {
  install_page_dialogs(view.get());
  auto methods = [&] {
    std::vector<objc::IMP> imps;
    for (auto s :
         {objc::kAlertPanelSelector, objc::kConfirmPanelSelector, objc::kTextInputPanelSelector}) {
      imps.push_back(objc::class_getInstanceMethod(cls, sel(s))->imp);
    }
    return imps;
  };
  // Taken after the first install; equal pointers after the second show that no method was
  // replaced.
  auto first = methods();
  auto second_delegate = Ref<objc::Object>::adopt(objc::make_object(cls));
  auto second_view = Ref<WKWebView>::adopt(WKWebView::new_());
  second_view->setUIDelegate(second_delegate.get());
  install_page_dialogs(second_view.get());
  EXPECT_EQ(methods(), first);
  EXPECT_EQ(second_view->UIDelegate(), second_delegate.get());
  typed = "x";
  // The typed "x" wins over the default "d", so the second view's prompt really passes through the
  // presenter.
  EXPECT_EQ(objc::run_text_input_panel(second_view.get(), "p", "d"), "x");
  EXPECT_TRUE(objc::run_confirm_panel(second_view.get(), "c"));
  objc::run_alert_panel(second_view.get(), "a");
  EXPECT_EQ(shown.size(), 3u);
}

// With no panel methods the web view answers as one whose delegate lacks them.
TEST_F(PageDialogs, WithoutThePanelsTheWebViewAnswersItself) {
  auto bare = Ref<WKWebView>::adopt(WKWebView::new_());
  install_page_dialogs(nullptr);
  install_page_dialogs(bare.get());
  // bare has no delegate, so installing on it adds nothing; view has one, but its class was never
  // given the panels. Both answer as if cancelled: false for confirm, null for prompt, with no
  // panel shown and no activation.
  for (WKWebView* v : {bare.get(), view.get()}) {
    objc::run_alert_panel(v, "a");
    EXPECT_FALSE(objc::run_confirm_panel(v, "c"));
    EXPECT_EQ(objc::run_text_input_panel(v, "p", "d"), std::nullopt);
  }
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(activations.empty());
}

}  // namespace
}  // namespace quillmere
