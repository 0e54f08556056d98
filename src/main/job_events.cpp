#include "main/job_events.h"

#include "main/text.h"

namespace quillmere {

namespace {

// A flat JSON object, as the server writes them: keys with plain values.
// Written by hand as the settings reader is: the program has no JSON
// library, and the rules are this channel's own.
class EventReader {
 public:
  explicit EventReader(std::string_view text) : s_(text) {}

  std::optional<JobEvent> read() {
    if (!text::is_valid_utf8(s_)) return std::nullopt;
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
    if (!event_ || !id_ || !kind_ || !prompt_) return std::nullopt;
    JobEvent e;
    e.change = *event_;
    e.id = *id_;
    e.video = *kind_ == "video";
    e.prompt = std::move(*prompt_);
    if (e.change == JobEvent::Change::Finished && file_) e.file = std::move(*file_);
    if (e.change == JobEvent::Change::Failed && reason_) e.reason = std::move(*reason_);
    return e;
  }

 private:
  static constexpr unsigned kEvent = 1, kId = 2, kKind = 4, kPrompt = 8, kFile = 16, kReason = 32;

  bool member() {
    std::string key;
    if (!string(&key)) return false;
    skip_ws();
    if (!eat(':')) return false;
    skip_ws();
    unsigned field = key == "event"    ? kEvent
                     : key == "id"     ? kId
                     : key == "kind"   ? kKind
                     : key == "prompt" ? kPrompt
                     : key == "file"   ? kFile
                     : key == "reason" ? kReason
                                       : 0;
    if (field == 0) return plain_value();
    if (seen_ & field) return false;
    seen_ |= field;
    if (field == kId) return id();
    std::string value;
    if (!string(&value)) return false;
    switch (field) {
      case kEvent:
        event_ = change_named(value);
        return event_.has_value();
      case kKind:
        if (value != "image" && value != "video") return false;
        kind_ = std::move(value);
        return true;
      case kPrompt:
        prompt_ = std::move(value);
        return true;
      case kFile:
        // A name in the image folder, never a way out of it.
        if (value.empty() || value == "." || value == ".." ||
            value.find('/') != std::string::npos) {
          return false;
        }
        file_ = std::move(value);
        return true;
      default:
        reason_ = std::move(value);
        return true;
    }
  }

  static std::optional<JobEvent::Change> change_named(std::string_view name) {
    using C = JobEvent::Change;
    if (name == "queued") return C::Queued;
    if (name == "started") return C::Started;
    if (name == "finished") return C::Finished;
    if (name == "failed") return C::Failed;
    if (name == "cancelled") return C::Cancelled;
    return std::nullopt;
  }

  // A job's id: a whole number from 1 to 2^32 - 1, written plainly.
  bool id() {
    if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9') return false;
    uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + static_cast<uint64_t>(s_[i_++] - '0');
      if (v > UINT32_MAX) return false;
    }
    id_ = static_cast<uint32_t>(v);
    return true;
  }

  // The value of a key this program does not know: plain, or the line is not one of ours.
  bool plain_value() {
    if (i_ < s_.size() && s_[i_] == '"') return string(nullptr);
    return literal("true") || literal("false") || literal("null") || number();
  }

  bool number() {
    size_t start = i_;
    eat('-');
    if (!eat('0') && !digits()) {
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

  // A string, decoded to UTF-8 into *out when given. A lone surrogate
  // becomes U+FFFD; a NUL, which no argument or notification can carry,
  // makes it no string.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      const std::string_view plain_from = "\"\\/bfnrt";
      const std::string_view plain_to = "\"\\/\b\f\n\r\t";
      if (auto at = plain_from.find(e); at != std::string_view::npos) {
        if (out) out->push_back(plain_to[at]);
        continue;
      }
      if (e != 'u') return false;
      auto unit = hex4();
      if (!unit) return false;
      uint32_t code = *unit;
      if (code >= 0xD800 && code <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
        const size_t back = i_;
        i_ += 2;
        auto low = hex4();
        if (!low) return false;
        if (*low >= 0xDC00 && *low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        } else {
          i_ = back;  // read on its own next
        }
      }
      if (code == 0) return false;
      if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
      if (out) append_utf8(*out, code);
    }
  }

  std::optional<uint32_t> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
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
  unsigned seen_ = 0;
  std::optional<JobEvent::Change> event_;
  std::optional<uint32_t> id_;
  std::optional<std::string> kind_, prompt_, file_, reason_;
};

constexpr size_t kMaxCountedJobs = 1000;

}  // namespace

std::optional<JobEvent> parse_job_event(std::string_view line) {
  return EventReader(line).read();
}

std::vector<std::string> cut_lines(LineCutter& cutter, std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!cutter.overlong) {
      if (cutter.partial.size() + piece.size() > kMaxJobEventLine) {
        cutter.partial.clear();
        cutter.overlong = true;
      } else {
        cutter.partial.append(piece);
      }
    }
    if (end == std::string_view::npos) break;
    if (!cutter.overlong) lines.push_back(std::move(cutter.partial));
    cutter.partial.clear();
    cutter.overlong = false;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

void count_job_event(JobTally& tally, const JobEvent& event) {
  using C = JobEvent::Change;
  switch (event.change) {
    case C::Queued:
    case C::Started:
      // Bounded whatever the other end sends; the server's own queue is far shorter.
      if (tally.active.size() < kMaxCountedJobs) tally.active.insert(event.id);
      break;
    case C::Finished:
    case C::Failed:
      if (tally.active.erase(event.id) != 0) ++tally.ended;
      break;
    case C::Cancelled:
      tally.active.erase(event.id);
      break;
  }
  // The queue is empty: the next job begins a new count.
  if (tally.active.empty()) tally.ended = 0;
}

std::string tray_tooltip_text(const JobTally& tally) {
  if (tally.active.empty()) return "Quillmere";
  const int total = tally.ended + static_cast<int>(tally.active.size());
  return "Making " + std::to_string(tally.ended + 1) + " of " + std::to_string(total);
}

}  // namespace quillmere
