// Word when the work is done: the server's lines read strictly, counted for
// the tray's tooltip, and what ended while nobody looked gathered into
// notifications whose "Open" opens the window at the picture.
#include "main/notifications.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "main/main_window.h"
#include "platform/system_programs.h"
#include "support/app_fixture.h"
#include "support/fake_program.h"
#include "support/recorded_calls.h"
#include "support/test_env.h"

namespace quillmere {
namespace {

using Change = JobEvent::Change;
using Strings = std::vector<std::string>;

// The video flag comes last so that most cases can leave it out, which means a video without a
// reason has to pass an empty one first. The order differs from the fields of JobEvent, where
// video follows the id.
JobEvent event(Change change, uint32_t id, std::string prompt, std::string file = "",
               std::string reason = "", bool video = false) {
  return JobEvent{change, id, video, std::move(prompt), std::move(file), std::move(reason)};
}

// Compares all six fields that the helper above fills. A field added to JobEvent needs a line here
// too, or the parsing cases would pass without looking at it.
bool same(const JobEvent& a, const JobEvent& b) {
  return a.change == b.change && a.id == b.id && a.video == b.video && a.prompt == b.prompt &&
         a.file == b.file && a.reason == b.reason;
}

TEST(JobEvents, ReadsTheServersLines) {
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
    // Has to stop the test here, since the next check dereferences the optional.
    ASSERT_TRUE(got.has_value()) << line;
    EXPECT_TRUE(same(*got, expected))
        << line << "\n  prompt: " << got->prompt << "\n  file: " << got->file;
  }
}

// Each line breaks one rule, and one break is enough to lose the whole line. Unknown keys may hold
// plain values but not an object or array, a key may not come twice, and an id must be a whole
// number from 1 to 4294967295 without a leading zero. A file must be a bare name, because it is
// later joined to the pictures' directory. Raw strings hand the escapes to the parser as written;
// the ordinary literals put a real tab and a lone 0xE9 byte into the prompt.
TEST(JobEvents, DropsEveryOtherLine) {
  // A fragment without braces or an event, so that a case can put its own fault before or after
  // otherwise good fields. Wrapped in braces alone it is the case with no event.
  const std::string good = R"("id":1,"kind":"image","prompt":"p")";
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
  // The limit counts the line without its newline: exactly kMaxJobEventLine bytes are kept and one
  // more is dropped. Cutting the text at 5000 below also needs the limit to be at least that, as
  // substr throws when the start lies past the end.
  const std::string longest(kMaxJobEventLine, 'a');
  const std::string too_long = longest + "a";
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
    // One cutter serves all chunks of a case, because it carries the unfinished line from one read
    // to the next. With "a", "b", "c\nd" the first two reads give nothing, the third gives "abc",
    // and "d" stays unreported without its newline. An overlong line must likewise be remembered
    // as dropped until its newline comes.
    LineCutter cutter;
    Strings got;
    for (const auto& chunk : c.chunks) {
      for (auto& line : cut_lines(cutter, chunk)) got.push_back(std::move(line));
    }
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(JobEvents, TheTooltipCountsTheJobsSinceTheQueueWasLastEmpty) {
  // The steps build on each other, so their order matters. The first number is the ended jobs plus
  // one, the second all jobs of this count: with 1 finished and 2 and 3 queued it reads 2 of 3.
  // Cancelling 3 takes it out of the total instead of counting it as done, giving 2 of 2. A start
  // of a queued job adds nothing, and an end for an unknown id changes nothing.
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
  // The expected values are subtitle, text, image and picture. The image is a path to show and is
  // set only for a picture's extension, in either case, so an mp4 has none; of several, the last
  // picture is taken. The picture is the file that "Open" leads to and is set only when a single
  // job finished. In the mixed case five jobs ended: the text names the first three and sums up
  // the rest as "and 2 more", while the subtitle counts a, d and e as images, c as the video and b
  // as failed.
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
    EXPECT_EQ(n.image, c.expected.image) << c.name;
    EXPECT_EQ(n.picture, c.expected.picture) << c.name;
  }
  // A prompt is free text placed inside a quoted AppleScript string, so quotes and backslashes
  // must be escaped or they would end or alter the string. A newline may stand as it is.
  EXPECT_EQ(notification_script({"Image ready", "say \"hi\" \\ now\nplease", "", ""}),
            "display notification \"say \\\"hi\\\" \\\\ now\nplease\" with title \"Quillmere\" "
            "subtitle \"Image ready\"");
}

// The reader on a pipe this test writes to, with the in-memory shell's tray
// and window, and a recording osascript.
class FollowJobs : public ::testing::Test {
 protected:
  // The programs, the environment and the tray icon have to be in place before the reader starts
  // on its own thread at the end. A failed ASSERT here skips the test's body, but TearDown still
  // runs.
  void SetUp() override {
    platform::set_system_programs({osascript.path(), open.path(), "/nonexistent/plutil"});
    env.unset("QUILLMERE_NO_OPEN");
    env.unset("QUILLMERE_PORT");
    platform::TrayIconSpec icon;
    icon.id = "quillmere";
    icon.tooltip = "Quillmere";
    ASSERT_TRUE(fx.shell.create_tray_icon(std::move(icon)).ok());
    int ends[2];
    // Close-on-exec keeps programs started during the test from inheriting the write end. A copy
    // held by such a child would keep the pipe open, and the reader would not see its end.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    write_end = Fd(ends[1]);
    // The async policy is needed to get a thread at once; the default one may put the call off
    // until somebody waits for the future. The read end passes to the reader, which owns it from
    // then on.
    following = std::async(std::launch::async,
                           [this, fd = ends[0]] { follow_job_events(fx.app, Fd(fd), "/pics"); });
  }
  void TearDown() override {
    // Closing comes before waiting, since the reader ends only when the pipe does. The future is
    // not valid if SetUp stopped before starting the reader.
    write_end.reset();
    if (following.valid()) fx.finish(following);
  }

  void say(const std::string& lines) {
    // Callers supply the newlines themselves. A failed ASSERT leaves only this function, not the
    // test that called it.
    ASSERT_EQ(::write(write_end.get(), lines.data(), lines.size()),
              static_cast<ssize_t>(lines.size()));
  }
  // The server goes: the reader ends.
  void server_gone() {
    // This is the only write end, so closing it gives the reader its end of file. Waiting
    // afterwards means that the checks that follow see all the reader did.
    write_end.reset();
    fx.finish(following);
  }
  ::testing::AssertionResult notified(size_t n) {
    // The number is the total since the test began, not the calls still to come, so the second
    // notification is awaited with 2.
    return fx.wait_until([&] { return osascript.calls().size() >= n; });
  }

  // The directory comes before the fake programs because they are made inside it, and members are
  // destroyed in reverse, so it also outlives them.
  testing::TempDir tmp;
  testing::ScopedEnv env;
  testing::FakeProgram osascript{tmp.path(), "osascript", {"QUILLMERE_NOTIFICATION_IMAGE"}};
  testing::FakeProgram open{tmp.path(), "open"};
  testing::AppFixture fx;
  Fd write_end;
  std::future<void> following;
};

TEST_F(FollowJobs, WhatEndsTogetherIsOneNotificationAndItsOpenShowsThePicture) {
  // The answers are used in order, one per notification: the first prints nothing, which counts as
  // not chosen, and the second prints "Open" as the button would.
  osascript.answer(0, "");
  osascript.answer(0, "Open\n");
  say(R"({"event":"queued","id":1,"kind":"image","prompt":"a fox"})"
      "\n"
      R"({"event":"queued","id":2,"kind":"image","prompt":"a heron"})"
      "\n"
      "not a line of the server's\n"
      R"({"event":"started","id":1,"kind":"image","prompt":"a fox"})"
      "\n"
      R"({"event":"finished","id":1,"kind":"image","prompt":"a fox","file":"a-fox.png"})"
      "\n");
  // The next ends a moment later, well within the gathering.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  say(R"({"event":"started","id":2,"kind":"image","prompt":"a heron"})"
      "\n"
      R"({"event":"finished","id":2,"kind":"image","prompt":"a heron","file":"a-heron.png"})"
      "\n");
  ASSERT_TRUE(notified(1));
  EXPECT_EQ(osascript.calls()[0],
            (Strings{"-e",
                     "display notification \"a fox\na heron\" with title \"Quillmere\" subtitle "
                     "\"2 images ready\""}));
  // The picture's path reaches the script through the environment, not its text. Of the two
  // gathered images it is the later one, the heron.
  EXPECT_EQ(osascript.envs()[0], Strings{"/pics/a-heron.png"});
  // Six events were counted but only four texts appear, because the two starts leave the text as
  // it was. The line that is not an event has no effect.
  EXPECT_EQ(fx.shell.tooltip_changes,
            (Strings{"Making 1 of 1", "Making 1 of 2", "Making 2 of 2", "Quillmere"}));
  EXPECT_TRUE(fx.shell.windows.empty()) << "nobody chose Open";

  say(R"({"event":"started","id":3,"kind":"image","prompt":"a \"cat\" & co"})"
      "\n"
      R"({"event":"finished","id":3,"kind":"image","prompt":"a \"cat\" & co","file":"a cat #1.png"})"
      "\n");
  ASSERT_TRUE(notified(2));
  EXPECT_EQ(osascript.calls()[1][1],
            "display notification \"a \\\"cat\\\" & co\" with title \"Quillmere\" subtitle \"Image "
            "ready\"");
  // The window comes later than the recorded call, since the program's answer must first be read
  // and acted on.
  ASSERT_TRUE(fx.wait_until([&] { return fx.shell.windows.count("main") == 1; }));
  // The name is percent-encoded within the fragment: the space becomes %20 and the "#" becomes
  // %23.
  EXPECT_EQ(fx.shell.windows.at("main").spec.url,
            "http://localhost:50109/demo#open=a%20cat%20%231.png");
  server_gone();
  EXPECT_EQ(osascript.calls().size(), 2u);
}

TEST_F(FollowJobs, NothingIsSaidWhileAWindowHasTheFocus) {
  show_main_window(fx.app);
  fx.shell.pump();
  ASSERT_TRUE(fx.shell.windows.at("main").focused);
  say(R"({"event":"started","id":1,"kind":"image","prompt":"a fox"})"
      "\n"
      R"({"event":"finished","id":1,"kind":"image","prompt":"a fox","file":"a-fox.png"})"
      "\n"
      R"({"event":"started","id":2,"kind":"video","prompt":"waves"})"
      "\n");
  // The third change is the start of job 2, which follows the end of job 1 in the pipe. Waiting
  // for it makes sure job 1 ended while the window still had the focus; otherwise it could be told
  // as well.
  ASSERT_TRUE(fx.wait_until([&] { return fx.shell.tooltip_changes.size() == 3; }));
  // The window loses the focus: what ends from now on is told.
  fx.shell.windows.at("main").focused = false;
  say(R"({"event":"failed","id":2,"kind":"video","prompt":"waves","reason":"broke"})"
      "\n");
  // The pipe closes right after the failure, before the gathering has run its time. What was
  // gathered must still be told as the reader ends.
  server_gone();
  auto calls = testing::settled_calls(osascript, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1],
            "display notification \"waves\nbroke\" with title \"Quillmere\" subtitle \"Couldn't "
            "make the video\"");
  // The second count starts again at 1 of 1 because the end of job 1 had emptied the queue, and a
  // failure empties it just as a finish does.
  EXPECT_EQ(fx.shell.tooltip_changes,
            (Strings{"Making 1 of 1", "Quillmere", "Making 1 of 1", "Quillmere"}));
}

TEST_F(FollowJobs, TheTooltipGoesBackWhenTheServerGoesMidJob) {
  say(R"({"event":"started","id":1,"kind":"image","prompt":"a fox"})"
      "\n");
  // The job has to be showing first, so that the second text can come only from the end of the
  // reader: no event ever ends this job, and for the same reason there is nothing to notify.
  ASSERT_TRUE(fx.wait_until([&] { return fx.shell.tooltip_changes.size() == 1; }));
  server_gone();
  EXPECT_EQ(fx.shell.tooltip_changes, (Strings{"Making 1 of 1", "Quillmere"}));
  EXPECT_TRUE(osascript.calls().empty());
}

}  // namespace
}  // namespace quillmere
