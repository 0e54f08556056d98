// What the launched server says of its jobs: one JSON line for each change
// of a job's state, on a pipe this program hands it (QUILLMERE_EVENTS_FD).
// The lines are read as they come (notifications.h); here they are cut,
// read strictly and counted for the tray's tooltip.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

struct JobEvent {
  enum class Change { Queued, Started, Finished, Failed, Cancelled };
  Change change = Change::Queued;
  uint32_t id = 0;
  bool video = false;  // else an image
  std::string prompt;
  std::string file;    // finished: the saved file's name in the image folder, when known
  std::string reason;  // failed: why
};

// The longest line taken; the server's are far shorter.
inline constexpr size_t kMaxJobEventLine = 8192;

// One line, read strictly: a JSON object with "event" (queued, started,
// finished, failed, cancelled), "id" (a whole number), "kind" (image,
// video), "prompt", and "file" or "reason" where they belong. Any other key
// is ignored when its value is a string, number, true, false or null.
// Nothing for anything else: a value nested in another, a field missing or
// of another type, a key given twice, a file that is not a plain name, a
// NUL, text that is not UTF-8.
std::optional<JobEvent> parse_job_event(std::string_view line);

// Cuts what arrives on the pipe into lines, without their line feeds. A line
// longer than kMaxJobEventLine is dropped whole, however it arrives.
struct LineCutter {
  std::string partial;
  bool overlong = false;  // inside a line too long to keep, until its end
};
std::vector<std::string> cut_lines(LineCutter& cutter, std::string_view bytes);

// The jobs being made since the queue was last empty: which are still to
// come (waiting or running) and how many of them have been made or failed.
// A cancelled job is no longer counted at all.
struct JobTally {
  std::set<uint32_t> active;
  int ended = 0;
};
void count_job_event(JobTally& tally, const JobEvent& event);
// "Making 2 of 5" while jobs are waiting or running; the product's name when
// nothing is.
std::string tray_tooltip_text(const JobTally& tally);

}  // namespace quillmere
