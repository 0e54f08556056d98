#include "main/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "main/env_paths.h"
#include "main/text.h"
#include "platform/files.h"
#include "platform/system_programs.h"

namespace quillmere {

namespace {

// The settings reader. Written by hand because the rules are the file's own:
// the three known keys take a string or null and may not repeat, while the
// value of any other key is only checked for being JSON and then forgotten,
// so a number beyond double range or a lone surrogate there does not make
// the file unreadable.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : s_(text) {}

  std::optional<Config> read() {
    skip_ws();
    if (!eat('{')) return std::nullopt;
    skip_ws();
    if (!eat('}')) {
      for (;;) {
        if (!member()) return std::nullopt;
        skip_ws();
        if (eat('}')) break;
        if (!eat(',')) return std::nullopt;
        skip_ws();
      }
    }
    skip_ws();
    if (i_ != s_.size()) return std::nullopt;
    return config_;
  }

 private:
  bool member() {
    std::string key;
    bool key_exact = true;
    if (!string(&key, &key_exact)) return false;
    skip_ws();
    if (!eat(':')) return false;
    skip_ws();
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
    if (field == nullptr) return skip_value();
    if (seen_ & bit) return false;  // repeated, even after a null
    seen_ |= bit;
    if (literal("null")) return true;
    std::string value;
    bool exact = true;
    if (!string(&value, &exact) || !exact) return false;
    *field = std::move(value);
    return true;
  }

  // Any JSON value, walked without recursion so deep nesting cannot
  // exhaust the stack.
  bool skip_value() {
    std::vector<char> open;  // '{' or '[' for each container entered
    for (;;) {
      skip_ws();
      if (eat('{')) {
        skip_ws();
        if (eat('}')) {
          if (!after_value(open)) return false;
        } else {
          open.push_back('{');
          if (!object_key()) return false;
          continue;
        }
      } else if (eat('[')) {
        skip_ws();
        if (eat(']')) {
          if (!after_value(open)) return false;
        } else {
          open.push_back('[');
          continue;
        }
      } else {
        if (!scalar()) return false;
        if (!after_value(open)) return false;
      }
      if (open.empty()) return true;
    }
  }

  // After a value inside containers: closes what ends here, and stands
  // before the next value. True when the walk may go on.
  bool after_value(std::vector<char>& open) {
    for (;;) {
      if (open.empty()) return true;
      skip_ws();
      if (eat(',')) {
        skip_ws();
        return open.back() == '[' || object_key();
      }
      if (!eat(open.back() == '{' ? '}' : ']')) return false;
      open.pop_back();
    }
  }

  bool object_key() {
    if (!string(nullptr, nullptr)) return false;
    skip_ws();
    return eat(':');
  }

  bool scalar() {
    if (i_ < s_.size() && s_[i_] == '"') return string(nullptr, nullptr);
    return literal("true") || literal("false") || literal("null") || number();
  }

  // JSON's number grammar; the magnitude is never looked at.
  bool number() {
    size_t start = i_;
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      i_ = start;
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // A string; its decoded UTF-8 goes to *out when given. *exact becomes false
  // when it holds a lone surrogate escape, which no UTF-8 text can carry.
  bool string(std::string* out, bool* exact) {
    if (!eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // control characters must be escaped
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return false;
      }
      if (e != 'u') {
        if (out) out->push_back(plain);
        continue;
      }
      auto unit = hex4();
      if (!unit) return false;
      uint32_t code = *unit;
      if (code >= 0xD800 && code <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
        size_t back = i_;
        i_ += 2;
        auto low = hex4();
        if (!low) return false;
        if (*low >= 0xDC00 && *low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        } else {
          i_ = back;  // the next escape is read on its own
        }
      }
      if (code >= 0xD800 && code <= 0xDFFF) {
        if (exact) *exact = false;
        continue;
      }
      if (out) append_utf8(*out, code);
    }
  }

  std::optional<uint32_t> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  static void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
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
    // The base directory rules: only an absolute XDG_DATA_HOME counts.
    auto xdg = env_var("XDG_DATA_HOME");
    std::string base = xdg && xdg->starts_with('/') ? *xdg : join_path(home_dir(), ".local/share");
    return join_path(base, "quillmere");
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
  if (!text::is_valid_utf8(text)) return std::nullopt;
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
