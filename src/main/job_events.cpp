#include "main/job_events.h"

#include <charconv>
#include <system_error>

#include "main/json_reader.h"

namespace quillmere {

namespace {

// A flat JSON object, as the server writes them: keys with plain values. A
// lone surrogate becomes U+FFFD; a NUL, which no argument or notification
// can carry, makes the line not one of ours.
class EventReader {
 public:
  explicit EventReader(std::string_view text) : in_(text, NulEscape::Refused) {}

  std::optional<JobEvent> read() {
    if (!in_.whole_object([this](const std::string& key, bool) { return member(key); })) {
      return std::nullopt;
    }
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

  bool member(const std::string& key) {
    unsigned field = key == "event"    ? kEvent
                     : key == "id"     ? kId
                     : key == "kind"   ? kKind
                     : key == "prompt" ? kPrompt
                     : key == "file"   ? kFile
                     : key == "reason" ? kReason
                                       : 0;
    // The value of a key this program does not know: plain, or the line is not one of ours.
    if (field == 0) return in_.skip_value(0);
    if (seen_ & field) return false;
    seen_ |= field;
    if (field == kId) return id();
    std::string value;
    if (!in_.string(&value)) return false;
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
    const std::string_view d = in_.digits();
    if (d.empty() || d.front() == '0') return false;
    uint32_t v = 0;
    const auto [end, error] = std::from_chars(d.data(), d.data() + d.size(), v);
    if (error != std::errc() || end != d.data() + d.size()) return false;
    id_ = v;
    return true;
  }

  JsonReader in_;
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
