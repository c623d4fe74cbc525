// A stress whose runs end in errors says of what kind and, for a listener
// too slow to publish its info.json, why; its header says how long it races
// as the duration was given.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "race_harness.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(StressErrors, AreGroupedByKindOnTheConsoleAndThePage) {
  PrivateDir dir;
  const fs::path page = dir.path() / "stress.html";
  ProgramRun run = run_race(dir, "no_info", {"--runs", "4", "-j", "2", "--html", page.string()});
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\nerrors by kind (not counted as violations):\n         4  info.json missing\n"))
      << excerpt(run.out);
  EXPECT_TRUE(contains(run.out,
                       "4 runs found no info.json 500 ms after the listener started: the tool starts slower than 2 "
                       "races in flight allow here"))
      << excerpt(run.out);
  const std::string html = read_whole_file(page);
  EXPECT_TRUE(contains(html, R"(<h2 id="errors">Errors</h2>)"));
  EXPECT_TRUE(contains(html, "         4  info.json missing\n"));
}

TEST(StressHeader, SaysTheDurationAsItWasGiven) {
  PrivateDir dir;
  ProgramRun run = run_race(dir, "exactly_once", {"--duration", "1s", "-j", "2"});
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\nrunning for 1 s on 2 jobs\n")) << excerpt(run.out);
}

}  // namespace
