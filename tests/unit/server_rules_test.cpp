// The pure rules of supervision: the port, the server's PATH, exit
// descriptions, and the supervisor's fields reached only through their locks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <concepts>

#include "main/server.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using testing::ScopedEnv;

// A guarded value gives nothing of itself without its lock: no conversion,
// no dereference, no member to read it by.
template <class G, class T>
concept ReadableWithoutLock = std::convertible_to<G&, T&> || std::convertible_to<G&, T> ||
    requires(G& g) {
  *g;
} || requires(G& g) {
  g.operator->();
} || requires(G& g) {
  g.value_;
};
static_assert(!ReadableWithoutLock<Guarded<ServerStatus>, ServerStatus>);
static_assert(
    !ReadableWithoutLock<Guarded<std::optional<process::Child>>, std::optional<process::Child>>);
// The supervisor's fields are such values, reached through their locks.
static_assert(requires(Server & s) {
  { *s.status.lock() } -> std::same_as<ServerStatus&>;
  s.child.lock()->has_value();
  s.stop_times.lock()->clear();
});
template <class S>
concept StatusWritableWithoutLock = requires(S& s) {
  s.status = ServerStatus::Running;
};
static_assert(!StatusWritableWithoutLock<Server>);

TEST(ServerRules, PortParsesOnlyA16BitNumber) {
  const std::vector<std::pair<const char*, uint16_t>> cases = {
      {"8080", 8080},
      {"+8080", 8080},
      {"0", 0},
      {"0080", 80},
      {"65535", 65535},
      {"65536", kDefaultPort},
      {"-1", kDefaultPort},
      {" 8080", kDefaultPort},
      {"8080 ", kDefaultPort},
      {"80a", kDefaultPort},
      {"", kDefaultPort},
      {"+", kDefaultPort},
      {"++1", kDefaultPort},
      {"99999999999", kDefaultPort},
  };
  ScopedEnv env;
  for (const auto& [text, port] : cases) {
    env.set("QUILLMERE_PORT", text);
    EXPECT_EQ(server_port(), port) << '"' << text << '"';
  }
  env.unset("QUILLMERE_PORT");
  EXPECT_EQ(server_port(), kDefaultPort);
}

TEST(ServerRules, SearchPathKeepsFirstOccurrencesAndDropsEmptyPieces) {
  ScopedEnv env;
  env.set("HOME", "/h");
  env.set("PATH", "/usr/bin::/opt/homebrew/bin:/x");
  EXPECT_EQ(server_search_path(),
            "/h/.local/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/h/.cargo/bin:"
            "/usr/bin:/x:/bin:/usr/sbin:/sbin");
  env.unset("HOME");
  env.unset("PATH");
  EXPECT_EQ(server_search_path(),
            "/tmp/.local/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:"
            "/tmp/.cargo/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

// The wait status of a real child that ends the given way.
int status_of(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(ServerRules, ExitDescriptions) {
  EXPECT_EQ(process::exit_description(status_of([] { _exit(3); })), "exit status: 3");
  EXPECT_EQ(process::exit_description(status_of([] { _exit(0); })), "exit status: 0");
  EXPECT_EQ(process::exit_description(status_of([] { raise(SIGKILL); })), "signal: 9 (SIGKILL)");
  EXPECT_EQ(process::exit_description(status_of([] { raise(SIGTERM); })), "signal: 15 (SIGTERM)");
  EXPECT_EQ(process::exit_description(status_of([] { raise(SIGRTMIN + 2); })),
            "signal: " + std::to_string(SIGRTMIN + 2));
  // A core dump, as the wait status reports it.
  EXPECT_EQ(process::exit_description(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace quillmere
