#include "main/open_program.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/system_programs.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

// Each use of open, started where there is no open: the failure comes back
// and is one line on standard error with the reason.
TEST(OpenProgram, AFailedStartComesBackAndIsOneLine) {
  testing::TempDir tmp;
  platform::set_system_programs({"", tmp / "missing-open", ""});
  const std::function<Status()> uses[] = {
      [] { return open_in_default_app("https://example.com/"); },
      [] { return open_application("/usr/share/applications/chrome-quillmere.desktop"); },
      [] { return open_with_application("Console", "/tmp/server.log"); },
      [] { return reveal_in_file_manager("/tmp/f.png"); },
  };
  for (const auto& use : uses) {
    ::testing::internal::CaptureStderr();
    Status started = use();
    std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(told, "Quillmere couldn't start open: " + started.error() + "\n");
  }
}

}  // namespace
}  // namespace quillmere
