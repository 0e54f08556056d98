// Where Chrome and its web apps are looked for, and the page address a web
// app must match.
#include <gtest/gtest.h>

#include "main/chrome.h"

namespace quillmere {
namespace {

using Args = std::vector<std::string>;

TEST(NormalizeAppUrl, CutsQueryAndFragmentThenTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:50109/demo?x=1#top", "http://localhost:50109/demo"},
      {"http://localhost:50109///", "http://localhost:50109"},
      {"http://localhost:50109/#/a/", "http://localhost:50109"},
      {"http://h/p#a?b", "http://h/p"},
      {"http://h/?next=/x/", "http://h"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_app_url(in), out) << in;
}

// The two searches use opposite orders, so the lists cannot share one sequence. Without a home
// folder, each list keeps only its system entry.
TEST(ChromePlaces, HomeComesFirstForFoldersAndLastForChrome) {
  ChromePlaces with_home = chrome_places("/Users/u", "/Applications");
  EXPECT_EQ(with_home.roots, (Args{"/Users/u/Applications", "/Applications"}));
  EXPECT_EQ(with_home.chrome_locations,
            (Args{"/Applications/Google Chrome.app", "/Users/u/Applications/Google Chrome.app"}));
  ChromePlaces without = chrome_places(std::nullopt, "/Applications");
  EXPECT_EQ(without.roots, (Args{"/Applications"}));
  EXPECT_EQ(without.chrome_locations, (Args{"/Applications/Google Chrome.app"}));
}

}  // namespace
}  // namespace quillmere
