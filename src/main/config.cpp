#include "main/config.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/files.h"

namespace quillmere {

namespace {

// A strict reader over nlohmann's event parser: one object, the three known
// keys string-or-null and never repeated, anything else skipped.
class ConfigReader : public nlohmann::json::json_sax_t {
 public:
  Config config;

  bool null() override { return scalar(Value::Null); }
  bool boolean(bool) override { return scalar(Value::Other); }
  bool number_integer(number_integer_t) override { return scalar(Value::Other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Value::Other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& s) override {
    if (depth_ == 1 && target_ != nullptr) {
      *target_ = s;
      target_ = nullptr;
      return true;
    }
    return scalar(Value::Other);
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0 && seen_top_) return false;
    if (depth_ == 0) seen_top_ = true;
    if (!nested_value_allowed()) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the document must be an object
    if (!nested_value_allowed()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    target_ = nullptr;
    expecting_known_ = false;
    std::optional<std::string>* field = nullptr;
    int bit = 0;
    if (k == "outputDir") {
      field = &config.outputDir;
      bit = 1;
    } else if (k == "ltxBin") {
      field = &config.ltxBin;
      bit = 2;
    } else if (k == "h3Bin") {
      field = &config.h3Bin;
      bit = 4;
    }
    if (field == nullptr) return true;
    if (seen_keys_ & bit) return false;  // repeated, even after a null
    seen_keys_ |= bit;
    target_ = field;
    expecting_known_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  enum class Value { Null, Other };

  // A value of a known key must be a string or null.
  bool scalar(Value v) {
    if (depth_ == 0) return false;  // a bare scalar document is not an object
    if (depth_ == 1 && expecting_known_) {
      expecting_known_ = false;
      target_ = nullptr;
      return v == Value::Null;
    }
    return true;
  }
  bool nested_value_allowed() {
    if (depth_ == 1 && expecting_known_) return false;
    return true;
  }

  int depth_ = 0;
  bool seen_top_ = false;
  int seen_keys_ = 0;
  bool expecting_known_ = false;
  std::optional<std::string>* target_ = nullptr;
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

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string home_dir() {
  return env_var("HOME").value_or("/tmp");
}

std::string data_dir() {
  if (auto d = env_var("QUILLMERE_DATA_DIR")) return *d;
  return join_path(home_dir(), "Library/Application Support/Quillmere");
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
  // The parser would skip a byte-order mark; the file must not have one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // The parser also takes a NUL byte for the end of the text, which would let
  // anything after it pass. JSON text never holds one, not even in a string.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  ConfigReader reader;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return reader.config;
}

Config load_config() {
  auto text = files::read_file(settings_path());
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

void save_config(const Config& config) {
  std::string dir = data_dir();
  files::create_dirs(dir);
  files::replace_file(settings_path(), config_text(config));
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
