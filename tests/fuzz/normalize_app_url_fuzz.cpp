// normalize_app_url on any text: the result holds no "?" or "#", does not
// end in "/", is a fixed point, and is the input up to its first "?" or "#"
// with only slashes cut from its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/chrome.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string normal = quillmere::normalize_app_url(url);

  check(normal.find_first_of("?#") == std::string::npos);
  check(normal.empty() || normal.back() != '/');
  check(quillmere::normalize_app_url(normal) == normal);

  check(url.starts_with(normal));
  std::string_view rest = url.substr(normal.size());
  std::string_view slashes = rest.substr(0, rest.find_first_not_of('/'));
  std::string_view tail = rest.substr(slashes.size());
  check(tail.empty() || tail.front() == '?' || tail.front() == '#');
  return 0;
}
