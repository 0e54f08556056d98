#include "main/config.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "main/env_paths.h"
#include "main/json_reader.h"
#include "platform/files.h"
#include "platform/system_programs.h"

namespace quillmere {

namespace {

// The settings reader. The three known keys take a string or null and may
// not repeat, while the value of any other key is only checked for being
// JSON and then forgotten, so a number beyond double range, a lone surrogate
// or deep nesting there does not make the file unreadable.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : in_(text, NulEscape::Kept) {}

  std::optional<Config> read() {
    if (!in_.whole_object(
            [this](const std::string& key, bool key_exact) { return member(key, key_exact); })) {
      return std::nullopt;
    }
    return config_;
  }

 private:
  bool member(const std::string& key, bool key_exact) {
    std::optional<std::string>* field = nullptr;
    int bit = 0;
    if (key_exact) {
      if (key == "outputDir") {
        field = &config_.outputDir, bit = 1;
      } else if (key == "ltxBin") {
        field = &config_.ltxBin, bit = 2;
      } else if (key == "h3Bin") {
        field = &config_.h3Bin, bit = 4;
      }
    }
    if (field == nullptr) return in_.skip_value(kAnyDepth);
    if (seen_ & bit) return false;  // repeated, even after a null
    seen_ |= bit;
    if (in_.literal("null")) return true;
    std::string value;
    bool exact = true;
    if (!in_.string(&value, &exact) || !exact) return false;
    *field = std::move(value);
    return true;
  }

  JsonReader in_;
  int seen_ = 0;
  Config config_;
};

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_member(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  out += "  ";
  append_json_string(out, key);
  out += ": ";
  if (v) {
    append_json_string(out, *v);
  } else {
    out += "null";
  }
}

// Path components as the system reads them: repeated separators and "."
// pieces do not count; a leading "/" is a component of its own.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view piece = p.substr(i, j - i);
    if (!piece.empty() && !(piece == "." && !(out.empty() && i == 0))) out.push_back(piece);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string data_dir() {
  if (auto d = env_var("QUILLMERE_DATA_DIR")) return *d;
  if (platform::data_folder_form() == platform::DataFolderForm::XdgData) {
    return join_path(xdg_data_home(), "quillmere");
  }
  return application_support_dir();
}

std::string application_support_dir() {
  return join_path(home_dir(), "Library/Application Support/Quillmere");
}

namespace {

// The Application Support place, where the data folder follows XDG instead
// and no QUILLMERE_DATA_DIR is set; nothing where that place is the data
// folder itself.
std::optional<std::string> old_data_folder() {
  if (env_var("QUILLMERE_DATA_DIR") ||
      platform::data_folder_form() != platform::DataFolderForm::XdgData) {
    return std::nullopt;
  }
  std::string old = application_support_dir();
  if (old == data_dir()) return std::nullopt;
  return old;
}

}  // namespace

Status move_old_data_folder(const std::function<void()>& after_each) {
  auto found = old_data_folder();
  if (!found || !files::is_directory(*found)) return {};
  const std::string& old = *found;
  std::string now = data_dir();
  // The settings go last: until everything else has moved, the old folder
  // still holds them and a start after a crash finishes the move.
  Status moved = files::move_folder(old, now, "helper.json", after_each);
  // The Mac folders the old place needed go too, when nothing else is in them.
  std::string support = join_path(home_dir(), "Library/Application Support");
  if (::rmdir(support.c_str()) == 0) ::rmdir(join_path(home_dir(), "Library").c_str());
  if (!moved.ok()) return "couldn't move " + old + " to " + now + ": " + moved.error();
  return {};
}

std::string settings_path() {
  return join_path(data_dir(), "helper.json");
}
std::string suggested_image_folder() {
  return join_path(home_dir(), "Pictures/Quillmere");
}
std::string pictures_folder() {
  return join_path(home_dir(), "Pictures");
}

std::optional<Config> parse_config(std::string_view text) {
  return ConfigReader(text).read();
}

Config load_config() {
  const std::string path = settings_path();
  auto text = files::read_file(path);
  // Settings still at the old place (their move failed, or has not finished)
  // are the user's until they have moved.
  if (auto old = old_data_folder(); !text && old && !files::exists(path)) {
    text = files::read_file(join_path(*old, "helper.json"));
  }
  if (!text) return {};
  return parse_config(*text).value_or(Config{});
}

std::string config_text(const Config& config) {
  std::string out = "{\n";
  append_member(out, "outputDir", config.outputDir);
  out += ",\n";
  append_member(out, "ltxBin", config.ltxBin);
  out += ",\n";
  append_member(out, "h3Bin", config.h3Bin);
  out += "\n}";
  return out;
}

Status save_config(const Config& config) {
  const std::string path = settings_path();
  Status saved = files::create_dirs(data_dir());
  if (saved.ok()) saved = files::replace_file(path, config_text(config));
  if (!saved.ok()) return path + ": " + saved.error();
  return {};
}

std::string display_path(std::string_view path) {
  std::string home = home_dir();
  auto h = components(home);
  auto p = components(path);
  if (p.size() < h.size() || !std::equal(h.begin(), h.end(), p.begin())) {
    return std::string(path);
  }
  std::string out = "~/";
  for (size_t i = h.size(); i < p.size(); ++i) {
    if (i > h.size()) out += '/';
    out += p[i];
  }
  return out;
}

}  // namespace quillmere
