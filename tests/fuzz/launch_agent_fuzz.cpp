// The launch agent written for any bundle path reads back, through libplist,
// as exactly the three keys with the path (after the lossy UTF-8 repair) as
// the third program argument.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/app_config.h"
#include "main/login_item.h"
#include "main/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string string_value(plist_t node) {
  check(node != nullptr && plist_get_node_type(node) == PLIST_STRING);
  char* value = nullptr;
  plist_get_string_val(node, &value);
  check(value != nullptr);
  std::string out(value);
  free(value);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  // A path never holds a NUL byte.
  if (path.find('\0') != std::string_view::npos) return 0;

  std::string text = quillmere::launch_agent_text(path);
  plist_t root = nullptr;
  plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
  check(root != nullptr);
  check(plist_get_node_type(root) == PLIST_DICT);
  check(plist_dict_get_size(root) == 3);

  check(string_value(plist_dict_get_item(root, "Label")) == quillmere::app_identifier());

  plist_t args = plist_dict_get_item(root, "ProgramArguments");
  check(args != nullptr && plist_get_node_type(args) == PLIST_ARRAY);
  check(plist_array_get_size(args) == 5);
  check(string_value(plist_array_get_item(args, 0)) == "/usr/bin/open");
  check(string_value(plist_array_get_item(args, 1)) == "-a");
  check(string_value(plist_array_get_item(args, 2)) == quillmere::text::utf8_lossy(path));
  check(string_value(plist_array_get_item(args, 3)) == "--args");
  check(string_value(plist_array_get_item(args, 4)) == "--login");

  plist_t run = plist_dict_get_item(root, "RunAtLoad");
  check(run != nullptr && plist_get_node_type(run) == PLIST_BOOLEAN);
  uint8_t run_at_load = 0;
  plist_get_bool_val(run, &run_at_load);
  check(run_at_load != 0);

  plist_free(root);
  return 0;
}
