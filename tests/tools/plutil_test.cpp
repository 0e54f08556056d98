#include <gtest/gtest.h>
#include <plist/plist.h>

#include <string>
#include <vector>

#include "support/test_env.h"
#include "tools/run_tool.h"

namespace quillmere {
namespace {

using testing::run_tool;
using testing::TempDir;
using testing::write_text;

const std::string kPlutil = QUILLMERE_TOOL_PLUTIL;

// An app shortcut's Info.plist, with a few values around the one we read.
plist_t sample_plist() {
  // Each set or append hands the new node to its parent, so the single plist_free() of the root in
  // encoded() releases the whole tree.
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "CrAppModeShortcutURL",
                      plist_new_string("http://localhost:50109/demo"));
  // Non-ASCII text, quotes and a line break must come out of a raw extraction unescaped.
  plist_dict_set_item(root, "CFBundleName", plist_new_string("Caf\u00e9 \"\u2026\"\nline two"));
  plist_dict_set_item(root, "LSUIElement", plist_new_bool(1));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_string("first"));
  plist_array_append_item(list, plist_new_string("second"));
  plist_t nested = plist_new_dict();
  plist_dict_set_item(nested, "List", list);
  plist_dict_set_item(root, "Nested", nested);
  return root;
}

std::string encoded(bool binary) {
  plist_t root = sample_plist();
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(root, &data, &length);
  } else {
    plist_to_xml(root, &data, &length);
  }
  // The length is needed because a binary property list contains zero bytes, where a copy from the
  // pointer alone would stop.
  std::string out(data, length);
  if (binary) {
    plist_to_bin_free(data);
  } else {
    plist_to_xml_free(data);
  }
  plist_free(root);
  return out;
}

std::vector<std::string> extract(const std::string& key, const std::string& file) {
  return {"-extract", key, "raw", "-o", "-", file};
}

TEST(PlutilStandIn, ExtractsStringsFromXmlAndBinaryPropertyLists) {
  TempDir dir;
  struct Case {
    std::string key;
    int status;
    std::string out;  // checked when the status is 0
  };
  // Key paths split at dots and count array items from 0, so Nested.List.1 is "second" and
  // Nested.List.2 is past the end. Status 1 also covers a key in the wrong case, a boolean, a
  // dictionary, an index that is not a number and a step below a string.
  const std::vector<Case> cases = {
      {"CrAppModeShortcutURL", 0, "http://localhost:50109/demo\n"},
      {"CFBundleName", 0, "Caf\u00e9 \"\u2026\"\nline two\n"},
      {"Nested.List.1", 0, "second\n"},
      {"Missing", 1, ""},
      {"crappmodeshortcuturl", 1, ""},
      {"LSUIElement", 1, ""},
      {"Nested", 1, ""},
      {"Nested.List.2", 1, ""},
      {"Nested.List.x", 1, ""},
      {"CrAppModeShortcutURL.more", 1, ""},
  };
  for (bool binary : {false, true}) {
    std::string file = dir / (binary ? "binary.plist" : "xml.plist");
    write_text(file, encoded(binary));
    for (const auto& c : cases) {
      auto r = run_tool(kPlutil, extract(c.key, file));
      std::string where = (binary ? "binary " : "xml ") + c.key;
      EXPECT_EQ(r.status, c.status) << where << ": " << r.err;
      if (c.status == 0) {
        EXPECT_EQ(r.out, c.out) << where;
      } else {
        EXPECT_EQ(r.out, "") << where;
        EXPECT_NE(r.err, "") << where;
      }
    }
  }
}

TEST(PlutilStandIn, FailsOnUnreadableFilesAndOtherUsages) {
  TempDir dir;
  write_text(dir / "garbage.plist", "this is not a property list\n");
  write_text(dir / "empty.plist", "");
  std::string binary = encoded(true);
  // The trailer that locates the objects is at the end of a binary property list, so the first
  // half alone cannot be read.
  write_text(dir / "truncated.plist", binary.substr(0, binary.size() / 2));
  for (const std::string& file : {dir / "missing.plist", dir / "garbage.plist", dir / "empty.plist",
                                  dir / "truncated.plist", dir.path()}) {
    auto r = run_tool(kPlutil, extract("CrAppModeShortcutURL", file));
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out, "") << file;
    EXPECT_NE(r.err, "") << file;
  }

  std::string good = dir / "good.plist";
  write_text(good, encoded(false));
  // In order: no arguments, no file, another format, output to a file, two files, another command.
  const std::vector<std::vector<std::string>> usages = {
      {},
      {"-extract", "CrAppModeShortcutURL", "raw", "-o", "-"},
      {"-extract", "CrAppModeShortcutURL", "xml1", "-o", "-", good},
      {"-extract", "CrAppModeShortcutURL", "raw", "-o", dir / "out", good},
      {"-extract", "CrAppModeShortcutURL", "raw", "-o", "-", good, good},
      {"-p", good},
  };
  for (const auto& args : usages) {
    auto r = run_tool(kPlutil, args);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quillmere
