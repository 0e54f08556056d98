// A launcher test bed: private home, data and server folders, the fake
// product server on a free port, and recording fakes for the system programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/fd.h"
#include "support/app_fixture.h"
#include "support/fake_program.h"
#include "support/test_env.h"

namespace quillmere::testing {

// A port no other test takes while this is held: every test picks its port
// through here, and a picked port stays locked (a lock file per port, shared
// by all test processes) until the reservation goes, so a server started on
// it later cannot be another test's.
class PortReservation {
 public:
  PortReservation();
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  Fd lock_;
};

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

  // The server answering on the port, if it is one of this fixture's fake
  // servers (they answer with a token of the fixture's own).
  bool ours_answers();

  // The servers, the tracked one, the dialogs and programs asked for, and the
  // end of the server log: what a failed wait prints.
  std::string describe();

  TempDir tmp;
  PortReservation reserved;
  ScopedEnv env;
  AppFixture fx;
  FakeProgram osascript{tmp.path(), "osascript"};
  FakeProgram open{tmp.path(), "open"};
  uint16_t port = 0;
  std::string data, images, server_dir, pids;
};

}  // namespace quillmere::testing
