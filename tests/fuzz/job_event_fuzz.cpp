// The reader of the server's job lines on any bytes: it never crashes; what
// it gives keeps its rules (an id above 0, a file only a plain name, text
// only UTF-8 without NUL); where nlohmann's document parser takes the line
// too, the fields agree. Cut into lines however the bytes arrive, no line is
// longer than the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "main/job_events.h"
#include "main/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void plain_text(const std::string& s) {
  check(quillmere::text::is_valid_utf8(s));
  check(s.find('\0') == std::string::npos);
}

const char* change_name(quillmere::JobEvent::Change change) {
  using C = quillmere::JobEvent::Change;
  switch (change) {
    case C::Queued:
      return "queued";
    case C::Started:
      return "started";
    case C::Finished:
      return "finished";
    case C::Failed:
      return "failed";
    case C::Cancelled:
      return "cancelled";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  quillmere::LineCutter cutter;
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  for (std::string_view chunk : {bytes.substr(0, split), bytes.substr(split)}) {
    for (const std::string& line : quillmere::cut_lines(cutter, chunk)) {
      check(line.size() <= quillmere::kMaxJobEventLine);
      check(line.find('\n') == std::string::npos);
    }
  }

  auto event = quillmere::parse_job_event(bytes);
  if (!event) return 0;
  check(event->id > 0);
  plain_text(event->prompt);
  plain_text(event->reason);
  plain_text(event->file);
  check(event->file.find('/') == std::string::npos && event->file != "." && event->file != "..");

  // A lone surrogate, which the reader mends, is refused by the document
  // parser: nothing to compare then.
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return 0;
  check(doc.is_object());
  check(doc["event"] == change_name(event->change));
  check(doc["id"].is_number_unsigned() && doc["id"] == event->id);
  check(doc["kind"] == (event->video ? "video" : "image"));
  check(doc["prompt"] == event->prompt);
  if (event->change == quillmere::JobEvent::Change::Finished && doc.contains("file")) {
    check(doc["file"] == event->file);
  }
  if (event->change == quillmere::JobEvent::Change::Failed && doc.contains("reason")) {
    check(doc["reason"] == event->reason);
  }
  return 0;
}
