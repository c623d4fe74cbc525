// The program against the fake: every failed run is explained, from its
// file trace where the machine lets the program record one, else from its
// timeline, which it then says, on the console and in JUnit.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "race_harness.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// "both": the listener and the hook check each print the message, so every
// run is a duplicate; the sentence's numbers are the run's own.
const std::regex kBothPrinted(
    "why: from the timeline \\(no file trace\\): the listener printed the message ([0-9.]+ ms (before|after) "
    "the send's exit|as the send exited); the hook check started ([0-9.]+ ms (later|earlier)|at the same time) "
    "and printed it too\n");

TEST(FailureExplanation, ADuplicatedStressRunSaysWhyFromItsTimeline) {
  PrivateDir dir;
  const fs::path junit = dir.path() / "report.xml";
  ProgramRun run = run_race(dir, "both", {"--runs", "2", "-j", "2", "--explain", "off", "--junit", junit.string()});
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  // The first failures' blocks, one sentence each.
  std::string out = run.out;
  std::size_t sentences = 0;
  for (std::smatch found; std::regex_search(out, found, kBothPrinted); out = found.suffix()) ++sentences;
  EXPECT_EQ(sentences, 2u) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "readings of the 2 exactly-once violations: 2 timeline: both printed\n"))
      << excerpt(run.out);

  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(junit.c_str()));
  for (pugi::xml_node testcase : document.child("testsuites").child("testsuite").children("testcase")) {
    const std::string body = testcase.child("failure").child_value();
    EXPECT_TRUE(std::regex_search(body, kBothPrinted)) << excerpt(body);
  }
  EXPECT_TRUE(run.left_running.empty());
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

TEST(FailureExplanation, ALostSingleRunSaysWhyFromItsTimeline) {
  PrivateDir dir;
  ProgramRun run = run_race(dir, "neither", {"--explain", "off"});
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("\nwhy: from the timeline \\(no file trace\\): neither path printed the message: the send "
                          "exited at [0-9.]+ ms, the hook check started [^,]+ and printed nothing, and the "
                          "listener's stop came [^\n]+\n")))
      << excerpt(run.out);
  EXPECT_TRUE(run.left_running.empty());
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

struct TracedCase {
  const char* mode;
  std::vector<std::string> args;
  const char* why;  ///< The line every failed run's block holds.
};

// Where fanotify records the tool's files, the reading comes from them:
// what the fake's two paths did to the message, not when they printed.
TEST(FailureExplanation, ATracedRunSaysWhyFromTheToolsFileOperations) {
  if (::geteuid() != 0) GTEST_SKIP() << "the file trace needs root";
  for (const TracedCase& c : std::vector<TracedCase>{
           {"both",
            {"--runs", "2", "-j", "2"},
            "\nwhy: both paths read the message and neither marked it delivered: the trace shows no rename or "
            "removal of it by either\n"},
           {"neither", {}, "\nwhy: no path read the message after it reached .qmr/"},
       }) {
    PrivateDir dir;
    ProgramRun run = run_race(dir, c.mode, c.args);
    EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
    if (!c.args.empty() && !contains(run.out, "\nfile trace: fanotify\n"))
      GTEST_SKIP() << "no file trace here: " << excerpt(run.out);
    EXPECT_TRUE(contains(run.out, c.why)) << c.mode << excerpt(run.out);
    EXPECT_FALSE(contains(run.out, "from the timeline")) << c.mode << excerpt(run.out);
    EXPECT_TRUE(run.left_running.empty());
    EXPECT_TRUE(run.left_in_tmpdir.empty());
  }
}

}  // namespace
