// The program against the fake, which no recorder traces: every failed run
// is explained from its timeline, and says so, on the console and in JUnit.
#include <filesystem>
#include <regex>
#include <string>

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
  ProgramRun run = run_race(dir, "both", {"--runs", "2", "-j", "2", "--junit", junit.string()});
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
  ProgramRun run = run_race(dir, "neither", {});
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("\nwhy: from the timeline \\(no file trace\\): neither path printed the message: the send "
                          "exited at [0-9.]+ ms, the hook check started [^,]+ and printed nothing, and the "
                          "listener's stop came [^\n]+\n")))
      << excerpt(run.out);
  EXPECT_TRUE(run.left_running.empty());
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

}  // namespace
