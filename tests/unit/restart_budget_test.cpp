#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "main/server.h"

namespace quillmere {
namespace {

// The budget counts with the time it is given: five earlier stops within the
// last 120 s use it up; older ones do not count.
TEST(Budget, FiveStopsWithinTwoMinutesUseItUp) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::vector<seconds> earlier;  // before the stop being counted
    bool restart;
  };
  const Case cases[] = {
      {"first stop", {}, true},
      {"four within the window", {seconds(-100), seconds(-50), seconds(-10), seconds(-1)}, true},
      {"five within 119 s",
       {seconds(-119), seconds(-90), seconds(-60), seconds(-30), seconds(-1)},
       false},
      {"the oldest exactly 120 s ago",
       {seconds(-120), seconds(-90), seconds(-60), seconds(-30), seconds(-1)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::chrono::steady_clock::time_point> stops;
    for (seconds d : c.earlier) stops.push_back(t0 + d);
    EXPECT_EQ(may_restart(stops, t0), c.restart);
    // The stop itself is counted, and what fell out of the window is gone.
    EXPECT_EQ(stops.back(), t0);
    for (auto t : stops) EXPECT_LT(t0 - t, seconds(120));
  }

  // Over ten minutes: stops 25 s apart never have five earlier ones within
  // 120 s, so each is restarted; 20 s apart, from the sixth on each has.
  for (auto [apart, refused_from] : {std::pair{25, 25}, std::pair{20, 5}}) {
    std::vector<std::chrono::steady_clock::time_point> stops;
    for (int i = 0; i * apart <= 600; ++i) {
      EXPECT_EQ(may_restart(stops, t0 + seconds(apart * i)), i < refused_from)
          << apart << " s apart, stop " << i;
    }
  }
}

}  // namespace
}  // namespace quillmere
