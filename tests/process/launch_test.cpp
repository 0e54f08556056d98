#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "main/config.h"
#include "main/server.h"
#include "support/other_user.h"
#include "support/peer.h"
#include "support/results.h"
#include "support/server_fixture.h"

namespace quillmere {
namespace {

using testing::failure;
using testing::Peer;
using testing::ServerFixture;
using testing::succeeded;

Status start(ServerFixture& s) {
  return s.fx.on_worker([&] { return launch_server(s.fx.app); });
}

TEST(Launch, StartsTheServerWithItsEnvironmentAndLog) {
  ServerFixture s;
  s.env.set("FAKE_ENV_OUT", s.tmp / "env.json");
  s.env.set("H3_BIN", "/inherited/h3");
  s.env.set("LTX_BIN", "/inherited/ltx");
  ASSERT_TRUE(testing::succeeded(save_config(Config{s.images, "/settings/ltx", std::nullopt})));

  EXPECT_TRUE(succeeded(start(s)));
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Running);
  EXPECT_EQ(s.fx.status_text(), "Running \u00B7 images in ~/images");
  ASSERT_TRUE(s.child());
  EXPECT_TRUE(std::filesystem::is_directory(s.images));

  auto seen = nlohmann::json::parse(testing::read_text(s.tmp / "env.json"));
  auto env = seen["env"];
  EXPECT_EQ(seen["cwd"], s.data);
  EXPECT_EQ(env["PORT"], std::to_string(s.port));
  EXPECT_EQ(env["QUILLMERE_APP_DIR"], s.server_dir + "/app");
  EXPECT_EQ(env["QUILLMERE_DATA_DIR"], s.data);
  EXPECT_EQ(env["QUILLMERE_OUTPUT_DIR"], s.images);
  EXPECT_EQ(env["QUILLMERE_PARENT_PID"], std::to_string(getpid()));
  EXPECT_EQ(env["PATH"], server_search_path());
  EXPECT_EQ(env["LTX_BIN"], "/settings/ltx");  // the setting wins
  EXPECT_EQ(env["H3_BIN"], "/inherited/h3");   // no setting: the inherited value passes
  EXPECT_EQ(env["QUILLMERE_SERVER_DIR"], s.server_dir);
  EXPECT_FALSE(env.contains("QUILLMERE_EVENTS_FD")) << "nobody reads the server's word of its jobs";

  pid_t pid = s.child()->pid;
  stop_server(s.fx.app);
  EXPECT_FALSE(s.child());
  EXPECT_EQ(kill(pid, 0), -1);  // reaped, not a zombie
  EXPECT_NE(testing::read_text(s.data + "/server.log").find("fake server"), std::string::npos);
}

// What the server writes on descriptor 4 reaches whoever follows the jobs,
// until the server has gone.
TEST(Launch, HandsTheServerAPipeForWordOfItsJobs) {
  ServerFixture s;
  s.env.set("FAKE_ENV_OUT", s.tmp / "env.json");
  s.env.set("FAKE_EVENT_LINE", "word of a job");
  struct Heard {
    std::string text, folder;
  };
  auto heard = std::make_shared<std::promise<Heard>>();
  s.fx.records.follow_jobs = [heard](const App&, Fd events, const std::string& folder) {
    Heard h{"", folder};
    char buffer[256];
    for (ssize_t n; (n = ::read(events.get(), buffer, sizeof buffer)) > 0;)
      h.text.append(buffer, static_cast<size_t>(n));
    heard->set_value(h);
  };
  auto future = heard->get_future();
  EXPECT_TRUE(succeeded(start(s)));
  auto env = nlohmann::json::parse(testing::read_text(s.tmp / "env.json"))["env"];
  EXPECT_EQ(env["QUILLMERE_EVENTS_FD"], "4");
  stop_server(s.fx.app);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Heard h = future.get();
  EXPECT_EQ(h.text, "word of a job\n");
  EXPECT_EQ(h.folder, s.images);
}

// The server runs in the data folder, so a server folder given relative to
// where the program was started is made absolute before anything uses it.
TEST(Launch, RelativeServerFolderIsTakenFromTheStartingFolder) {
  ServerFixture s;
  s.env.set("FAKE_ENV_OUT", s.tmp / "env.json");
  s.env.set("QUILLMERE_SERVER_DIR", "server");
  std::string before = std::filesystem::current_path();
  std::filesystem::current_path(s.tmp.path());
  Status result = start(s);
  std::filesystem::current_path(before);

  EXPECT_TRUE(succeeded(result));
  auto env = nlohmann::json::parse(testing::read_text(s.tmp / "env.json"))["env"];
  EXPECT_EQ(env["QUILLMERE_APP_DIR"], s.server_dir + "/app");
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(s.child()->pid) + "/cwd"),
            s.data);
}

TEST(Launch, AdoptsAProductServerThatIsAlreadyRunning) {
  ServerFixture s;
  Peer peer([](int fd, const std::string&) {
    Peer::send_text(fd, "HTTP/1.1 200 OK\r\n\r\n{\"name\":\"Quillmere\"}");
  });
  s.env.set("QUILLMERE_PORT", std::to_string(peer.port()));
  EXPECT_TRUE(succeeded(start(s)));
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Existing);
  EXPECT_EQ(s.fx.status_text(), "Using a Quillmere server that was already running");
  EXPECT_FALSE(s.child());
  EXPECT_TRUE(s.live_servers().empty());
}

TEST(Launch, PortHeldByAnotherProgram) {
  ServerFixture s;
  // Accepts, but is not a product server (or not yet one).
  Peer peer([](int fd, const std::string&) { Peer::send_text(fd, "HTTP/1.1 404 Nope\r\n\r\n"); });
  s.env.set("QUILLMERE_PORT", std::to_string(peer.port()));
  EXPECT_EQ(failure(start(s)), "Another program is using port " + std::to_string(peer.port()) +
                                   ". Quit it, then choose Restart the server.");
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Stopped);
  EXPECT_EQ(s.fx.status_text(), "Stopped (see the log)");
}

// Another user's product server answers as ours would; it is that user's
// pictures and folder, so the port counts as taken.
TEST(Launch, AnotherUsersServerIsNotAdopted) {
  ServerFixture s;
  testing::ForeignListener theirs("127.0.0.1", s.port,
                                  "HTTP/1.1 200 OK\r\n\r\n{\"name\":\"Quillmere\"}");
  if (!theirs.ready()) GTEST_SKIP() << theirs.why_not();
  EXPECT_EQ(failure(start(s)), "Another program is using port " + std::to_string(s.port) +
                                   ". Quit it, then choose Restart the server.");
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Stopped);
  EXPECT_EQ(s.fx.status_text(), "Stopped (see the log)");
  EXPECT_FALSE(s.child());
}

TEST(Launch, FailuresBeforeTheProcessStarts) {
  ServerFixture s;
  auto expect_failure = [&](const std::string& message) {
    EXPECT_EQ(failure(start(s)), message);
    EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Starting);
    EXPECT_EQ(s.fx.status_text(), "Starting\u2026");
    EXPECT_FALSE(s.child());
  };

  ASSERT_TRUE(testing::succeeded(save_config(Config{})));
  expect_failure("No image folder is set.");

  ASSERT_TRUE(testing::succeeded(save_config(Config{s.images, {}, {}})));
  s.env.set("QUILLMERE_SERVER_DIR", s.tmp / "elsewhere");
  expect_failure("Quillmere's own files are missing (" + s.tmp / "elsewhere" +
                 "). Reinstall the app.");
  s.env.set("QUILLMERE_SERVER_DIR", s.server_dir);

  testing::write_text(s.tmp / "afile", "");
  ASSERT_TRUE(testing::succeeded(save_config(Config{s.tmp / "afile", {}, {}})));
  expect_failure("Couldn't create the image folder " + s.tmp / "afile" +
                 ": File exists (os error 17)");
  ASSERT_TRUE(testing::succeeded(save_config(Config{s.tmp / "afile/sub", {}, {}})));
  expect_failure("Couldn't create the image folder " + s.tmp / "afile/sub" +
                 ": Not a directory (os error 20)");

  std::string cut = s.tmp / "cut" + std::string(1, '\0') + "/rest";
  ASSERT_TRUE(testing::succeeded(save_config(Config{cut, {}, {}})));
  expect_failure("Couldn't create the image folder " + cut + ": Invalid argument (os error 22)");
  EXPECT_FALSE(std::filesystem::exists(s.tmp / "cut"));

  ASSERT_TRUE(testing::succeeded(save_config(Config{s.images, {}, {}})));
  std::filesystem::create_directories(s.data + "/server.log");  // the log cannot be opened
  expect_failure("Is a directory (os error 21)");
  std::filesystem::remove(s.data + "/server.log");

  // A node program that cannot be executed.
  std::filesystem::remove(s.server_dir + "/node/bin/node");
  testing::write_text(s.server_dir + "/node/bin/node", "");
  chmod((s.server_dir + "/node/bin/node").c_str(), 0644);
  expect_failure("Couldn't start the server: Permission denied (os error 13)");
}

TEST(Launch, ServerThatExitsAtOnceIsLeftForTheWatcher) {
  ServerFixture s("exit");
  EXPECT_EQ(failure(start(s)),
            "The server didn't start. Open the log from the Quillmere menu to see why.");
  EXPECT_EQ(read_status(s.fx.app.server()), ServerStatus::Stopped);
  auto child = s.child();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_status);
  EXPECT_TRUE(WIFEXITED(*child->wait_status));
  EXPECT_EQ(WEXITSTATUS(*child->wait_status), 3);
}

TEST(Launch, LogRotatesOnlyAboveFiveMillionBytes) {
  ServerFixture s("exit");
  std::filesystem::create_directories(s.data);
  auto log = s.data + "/server.log", old = s.data + "/server.old.log";
  for (off_t size : {5'000'000, 5'000'001}) {
    std::filesystem::remove(old);
    testing::write_text(log, "");
    ASSERT_EQ(truncate(log.c_str(), size), 0);
    // This server exits at once; only what the launch did to the log counts.
    (void)start(s);
    stop_server(s.fx.app);
    EXPECT_EQ(std::filesystem::exists(old), size > 5'000'000) << size;
    if (size > 5'000'000) {
      EXPECT_EQ(std::filesystem::file_size(old), 5'000'001u);
    }
  }
}

}  // namespace
}  // namespace quillmere
