// A launcher test bed: private home, data and server folders, the fake
// product server on a free port, and recording fakes for the system programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/app_fixture.h"
#include "support/fake_program.h"
#include "support/test_env.h"

namespace quillmere::testing {

uint16_t free_port();

class ServerFixture {
 public:
  // mode: how the fake product server behaves (see fixtures/fake_server.mjs).
  explicit ServerFixture(const std::string& mode = "answer");
  ~ServerFixture();

  void set_mode(const std::string& mode, int delay_ms = 0);
  // Fake servers that are running now (zombies excluded).
  std::vector<pid_t> live_servers() const;
  // What `child` holds right now.
  struct ChildSeen {
    pid_t pid = -1;
    std::optional<int> wait_status;
  };
  std::optional<ChildSeen> child();

  TempDir tmp;
  ScopedEnv env;
  AppFixture fx;
  FakeProgram osascript{tmp.path(), "osascript"};
  FakeProgram open{tmp.path(), "open"};
  uint16_t port = 0;
  std::string data, images, server_dir, pids;
};

}  // namespace quillmere::testing
