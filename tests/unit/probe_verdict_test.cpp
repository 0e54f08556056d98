// What the probe takes for a product server's answer.
#include <gtest/gtest.h>

#include "main/server.h"

namespace quillmere {
namespace {

const std::string kGood =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"name\":\"Quillmere\"}";

TEST(ProbeVerdict, StatusAndBodyRules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kGood, true},
      {"HTTP/1.0 +200 OK\r\n\r\nQuillmere", true},
      {"HTTP/1.0\t200\r\n\r\nxxQuillmerexx", true},
      {"HTTP/1.1 200 OK\r\nX-Name: Quillmere\r\n\r\n{}", false},  // only in a header
      {"HTTP/1.1 200 OK\r\n\r\n{\"name\":\"quillmere\"}", false},
      {"HTTP/1.1 200 OK\r\n\r\nQUILLMERE", false},
      {"HTTP/1.1 204 No Content\r\n\r\nQuillmere", false},  // ready means 200, not any 2xx
      {"HTTP/1.1 301 Moved\r\n\r\nQuillmere", false},
      {"HTTP/1.1 404 Not Found\r\n\r\nQuillmere", false},
      {"HTTP/1.1 500 Error\r\n\r\nQuillmere", false},
      {"HTTP/1.1 200 OK\r\nX: Quillmere", false},  // no blank line: the body is empty
      {"HTTP/1.1 200 OK\r\n\r\nQuillmere \xFF", false},
      {"HTTP/1.1\r\n\r\nQuillmere", false},  // "Quillmere" is not a status
      {"HTTP/1.1 70000\r\n\r\nQuillmere", false},
      {"", false},
  };
  for (const auto& [response, verdict] : cases) {
    EXPECT_EQ(probe_verdict(response), verdict) << response;
  }
}

}  // namespace
}  // namespace quillmere
