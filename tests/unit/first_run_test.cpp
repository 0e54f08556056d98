// The first run's welcome question, in each form's words.
#include <gtest/gtest.h>

#include "main/startup.h"
#include "platform/system_programs.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

// HOME is fixed so that the suggested folder does not depend on the machine; the text shows it
// shortened to ~/Pictures/Quillmere, without /Users/user.
TEST(FirstRun, WelcomeScriptIsExactInEachForm) {
  testing::ScopedEnv env;
  env.set("HOME", "/Users/user");
  // Each place ends the sentence begun by "from the Quillmere icon " and so brings its own full
  // stop; the rest of the script must be the same in both forms.
  const std::pair<platform::DesktopWordsForm, std::string> cases[] = {
      {platform::DesktopWordsForm::MenuBarAndFinder, "in the menu bar."},
      {platform::DesktopWordsForm::PanelAndFileManager,
       "in the panel, or the menu in the Quillmere window's title bar."},
  };
  for (const auto& [form, place] : cases) {
    // welcome_script() takes no argument, so the form has to be set before it is called.
    platform::set_desktop_words_form(form);
    EXPECT_EQ(welcome_script(),
              "button returned of (display dialog \"Where should Quillmere save the images and "
              "videos you make?\n\nSuggested: ~/Pictures/Quillmere\n\nYou can change this later "
              "from the Quillmere icon " +
                  place +
                  "\" with title \"Welcome to Quillmere\" buttons {\"Quit\", \"Choose another "
                  "folder\u2026\", \"Use this folder\"} default button \"Use this folder\" cancel "
                  "button \"Quit\")");
  }
}

}  // namespace
}  // namespace quillmere
