// Word when the work is done: the server's lines read strictly, counted for
// the tray's tooltip, and what ended gathered into notifications.
#include "main/notifications.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Change = JobEvent::Change;
using Strings = std::vector<std::string>;

// Lets a case name only the fields it cares about. The video flag comes last here but third in
// JobEvent, so the arguments are reordered on the way in.
JobEvent event(Change change, uint32_t id, std::string prompt, std::string file = "",
               std::string reason = "", bool video = false) {
  return JobEvent{change, id, video, std::move(prompt), std::move(file), std::move(reason)};
}

// Compares field by field; a field added to JobEvent goes unchecked by these tests until it is
// added here too.
bool same(const JobEvent& a, const JobEvent& b) {
  return a.change == b.change && a.id == b.id && a.video == b.video && a.prompt == b.prompt &&
         a.file == b.file && a.reason == b.reason;
}

TEST(JobEvents, ReadsTheServersLines) {
  // The id 4294967295 is the largest a uint32_t holds and must still be read. The line ending in
  // "\r" shows that a carriage return left by the line cutting does no harm, and the missing file
  // in the last case shows that a finished job may come without one.
  const std::vector<std::pair<std::string, JobEvent>> cases = {
      {R"({"event":"finished","id":3,"kind":"image","prompt":"a fox","file":"a-fox-s1.png"})",
       event(Change::Finished, 3, "a fox", "a-fox-s1.png")},
      {R"({"event":"failed","id":4294967295,"kind":"video","prompt":"caf\u00e9 \ud83e\udd8a \"q\"\\","reason":"line\none"})",
       event(Change::Failed, 4294967295u, "caf\u00e9 \U0001F98A \"q\"\\", "", "line\none", true)},
      // Keys in any order, spaces between, plain values of keys it does not know.
      {" { \"prompt\" : \"p\", \"later\": 1.5e-3, \"flag\": true, \"none\": null, \"more\": \"x\","
       " \"kind\": \"image\", \"id\": 12, \"event\": \"queued\" }\r",
       event(Change::Queued, 12, "p")},
      // A lone surrogate cannot be UTF-8.
      {R"({"event":"started","id":1,"kind":"image","prompt":"\ud800x"})",
       event(Change::Started, 1, "\uFFFDx")},
      // A file or reason where the change has none is not kept.
      {R"({"event":"cancelled","id":2,"kind":"image","prompt":"p","file":"x.png","reason":"r"})",
       event(Change::Cancelled, 2, "p")},
      {R"({"event":"finished","id":2,"kind":"image","prompt":"p"})",
       event(Change::Finished, 2, "p")},
  };
  for (const auto& [line, expected] : cases) {
    auto got = parse_job_event(line);
    // The value is dereferenced below, so an unread line must end the test here.
    ASSERT_TRUE(got.has_value()) << line;
    EXPECT_TRUE(same(*got, expected))
        << line << "\n  prompt: " << got->prompt << "\n  file: " << got->file;
  }
}

TEST(JobEvents, DropsEveryOtherLine) {
  // The id, kind and prompt that a line needs besides its event. Lines built on it are thus
  // refused for what is put around it, not for a missing key.
  const std::string good = R"("id":1,"kind":"image","prompt":"p")";
  // The ids stand at the edges of the range: 0 is refused, and 4294967296 is one more than a
  // uint32_t holds. 01 is refused because JSON numbers have no leading zero. A file that is empty,
  // is ".." or holds a slash drops the whole line rather than just the name, so a finished event
  // cannot point outside the pictures folder by its file.
  const Strings bad = {
      "",
      "[]",
      "\"text\"",
      "{" + good + "}",                                       // no event
      R"({"event":"finished","kind":"image","prompt":"p"})",  // no id
      R"({"event":"finished","id":1,"prompt":"p"})",          // no kind
      R"({"event":"finished","id":1,"kind":"image"})",        // no prompt
      R"({"event":"paused",)" + good + "}",
      R"({"event":"finished","id":1,"kind":"audio","prompt":"p"})",
      R"({"event":"finished","id":0,"kind":"image","prompt":"p"})",
      R"({"event":"finished","id":-1,"kind":"image","prompt":"p"})",
      R"({"event":"finished","id":1.5,"kind":"image","prompt":"p"})",
      R"({"event":"finished","id":"1","kind":"image","prompt":"p"})",
      R"({"event":"finished","id":01,"kind":"image","prompt":"p"})",
      R"({"event":"finished","id":4294967296,"kind":"image","prompt":"p"})",
      R"({"event":"finished","id":1,"id":2,"kind":"image","prompt":"p"})",
      R"({"event":"finished",)" + good + R"(,"extra":{}})",
      R"({"event":"finished",)" + good + R"(,"extra":[1]})",
      R"({"event":"finished",)" + good + R"(,"file":"../x.png"})",
      R"({"event":"finished",)" + good + R"(,"file":"a/b.png"})",
      R"({"event":"finished",)" + good + R"(,"file":".."})",
      R"({"event":"finished",)" + good + R"(,"file":""})",
      R"({"event":"finished","id":1,"kind":"image","prompt":"a\u0000b"})",
      "{\"event\":\"finished\",\"id\":1,\"kind\":\"image\",\"prompt\":\"a\tb\"}",
      "{\"event\":\"finished\",\"id\":1,\"kind\":\"image\",\"prompt\":\"caf\xE9\"}",
      R"({"event":"finished","id":1,"kind":"image","prompt":"a\xb"})",
      R"({"event":"finished","id":1,"kind":"image","prompt":"a)",
      R"({"event":"finished",)" + good + ",}",
      R"({"event":"finished",)" + good + "} x",
  };
  for (const auto& line : bad) EXPECT_FALSE(parse_job_event(line).has_value()) << line;
}

TEST(JobEvents, CutsLinesHoweverTheyArriveAndDropsOverlongOnes) {
  struct Case {
    const char* name;
    Strings chunks;
    Strings lines;
  };
  // The bound counts the line without its newline: exactly kMaxJobEventLine bytes are kept and one
  // more is dropped. The cases split these strings at 5000, so the bound must not be below that,
  // or substr would throw.
  const std::string longest(kMaxJobEventLine, 'a');
  const std::string too_long = longest + "a";
  // Text after the last newline is not given out: "a", "b", "c\nd" yields "abc", and "d" waits in
  // the cutter. An overlong line is dropped up to its newline, after which "ok" is read as usual,
  // whether the excess came in one read or several.
  const std::vector<Case> cases = {
      {"whole lines", {"a\nb\n"}, {"a", "b"}},
      {"a line over several reads", {"a", "b", "c\nd"}, {"abc"}},
      {"empty lines kept for the reader to drop", {"\n\nx\n"}, {"", "", "x"}},
      {"the longest kept", {longest.substr(0, 5000), longest.substr(5000) + "\n"}, {longest}},
      {"one byte more dropped, the next kept",
       {too_long.substr(0, 5000), too_long.substr(5000), "\nok\n"},
       {"ok"}},
      {"dropped in one read", {too_long + "\nok\n"}, {"ok"}},
  };
  for (const auto& c : cases) {
    // One cutter serves all chunks of a case, since it holds the unfinished line between reads; a
    // new one for each case keeps leftovers such as "d" out of the next.
    LineCutter cutter;
    Strings got;
    for (const auto& chunk : c.chunks) {
      for (auto& line : cut_lines(cutter, chunk)) got.push_back(std::move(line));
    }
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(JobEvents, TheTooltipCountsTheJobsSinceTheQueueWasLastEmpty) {
  // The first number is the jobs ended so far plus one, the second the jobs counted since the
  // queue was empty. After jobs 1 and 2 are queued and 1 finishes, that is 2 of 2; queueing 3
  // makes it 2 of 3. Cancelling 3 takes it out of the total again, whereas a finished or failed
  // job stays in it. When job 2 fails nothing is left, and the plain name returns. Starting a job
  // already queued does not count it twice, and an unknown id changes nothing.
  const std::vector<std::pair<JobEvent, std::string>> steps = {
      {event(Change::Queued, 1, "a"), "Making 1 of 1"},
      {event(Change::Queued, 2, "b"), "Making 1 of 2"},
      {event(Change::Started, 1, "a"), "Making 1 of 2"},
      {event(Change::Finished, 1, "a"), "Making 2 of 2"},
      {event(Change::Queued, 3, "c"), "Making 2 of 3"},
      {event(Change::Cancelled, 3, "c"), "Making 2 of 2"},
      {event(Change::Failed, 2, "b"), "Quillmere"},
      // A job that never waited starts a count of its own.
      {event(Change::Started, 4, "d"), "Making 1 of 1"},
      {event(Change::Finished, 99, "never heard of"), "Making 1 of 1"},
      {event(Change::Finished, 4, "d"), "Quillmere"},
  };
  // The same tally runs through all steps, so each expected text depends on the steps before it
  // and their order matters.
  JobTally tally;
  EXPECT_EQ(tray_tooltip_text(tally), "Quillmere");
  for (const auto& [e, text] : steps) {
    count_job_event(tally, e);
    EXPECT_EQ(tray_tooltip_text(tally), text) << "after job " << e.id;
  }
}

TEST(Notifications, SayWhatEndedOneByOneOrGathered) {
  struct Case {
    const char* name;
    std::vector<JobEvent> ended;
    Notification expected;
  };
  // A single job gets its own wording, with a failure's reason on a second line. Several are
  // gathered under counts, one line each, with the reason after a colon if there is one. With five
  // ended, three lines are shown and "and 2 more" stands for the rest. The image is the last
  // finished one that can be shown as a picture: e.png in the mixed case, and none for waves.mp4.
  // Letter case in the ending does not matter, as waves.PNG shows.
  const std::vector<Case> cases = {
      {"an image",
       {event(Change::Finished, 1, "a fox", "a-fox.png")},
       {"Image ready", "a fox", "/pics/a-fox.png", "a-fox.png"}},
      {"a video, not a picture",
       {event(Change::Finished, 1, "waves", "waves.mp4", "", true)},
       {"Video ready", "waves", "", "waves.mp4"}},
      {"an animated picture",
       {event(Change::Finished, 1, "waves", "waves.PNG", "", true)},
       {"Video ready", "waves", "/pics/waves.PNG", "waves.PNG"}},
      {"a failure",
       {event(Change::Failed, 1, "a fox", "", "not enough memory")},
       {"Couldn't make the image", "a fox\nnot enough memory", "", ""}},
      {"a video's failure without a reason",
       {event(Change::Failed, 1, "waves", "", "", true)},
       {"Couldn't make the video", "waves", "", ""}},
      {"two images",
       {event(Change::Finished, 1, "a", "a.png"), event(Change::Finished, 2, "b", "b.jpg")},
       {"2 images ready", "a\nb", "/pics/b.jpg", ""}},
      {"images, a video and a failure",
       {event(Change::Finished, 1, "a", "a.png"), event(Change::Failed, 2, "b", "", "broke"),
        event(Change::Finished, 3, "c", "c.mp4", "", true),
        event(Change::Finished, 4, "d", "d.png"), event(Change::Finished, 5, "e", "e.png")},
       {"3 images and 1 video ready \u00b7 1 failed", "a\nb: broke\nc\nand 2 more", "/pics/e.png",
        ""}},
      {"failures only",
       {event(Change::Failed, 1, "a", "", "r"), event(Change::Failed, 2, "b", "", "", true)},
       {"2 jobs failed", "a: r\nb", "", ""}},
  };
  for (const auto& c : cases) {
    Notification n = notification_for(c.ended, "/pics");
    EXPECT_EQ(n.subtitle, c.expected.subtitle) << c.name;
    EXPECT_EQ(n.text, c.expected.text) << c.name;
    // image is the full path under the folder passed in, while picture is the bare file name,
    // filled in for a single finished job and empty for gathered ones.
    EXPECT_EQ(n.image, c.expected.image) << c.name;
    EXPECT_EQ(n.picture, c.expected.picture) << c.name;
  }
  // Backslashes must be doubled before quotes are escaped, or the backslashes added for the quotes
  // would be doubled too. The newline goes into the script as it is.
  EXPECT_EQ(notification_script({"Image ready", "say \"hi\" \\ now\nplease", "", ""}),
            "display notification \"say \\\"hi\\\" \\\\ now\nplease\" with title \"Quillmere\" "
            "subtitle \"Image ready\"");
}

}  // namespace
}  // namespace quillmere
