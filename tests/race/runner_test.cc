/*
 * Drives the runner from outside: each test starts the helper program with a command line, waits
 * for it to end, and checks its exit code and captured output. One table covers how filters choose
 * cases and how their results set the exit code; the other tests cover the failure report, help,
 * listing and refused options. Expected counts and source positions mirror the helper's six cases,
 * so editing tests/helpers/runner_helper.cc means updating them here.
 */
#include "race/runner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_support.h"
#include "text/text.h"

namespace {

struct HelperRun {
  int exit_code;
  std::string out;
  std::string err;
};

HelperRun run_helper(std::vector<std::string> args) {
  FinishedRun run = run_to_end(captured_command(RUNNER_HELPER, std::move(args)));
  return {run.exit_code, run.out, run.err};
}

// One command line with the exit code it must give. The report lists hold substrings of stdout,
// not whole lines, and an empty list checks nothing.
struct SelectionCase {
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> report_has;
  std::vector<std::string> report_lacks;
};

// Filters match by substring, and several select the union. With none, all 6 cases run: 3 pass,
// among them the expected failure, 2 fail and 1 is ignored, giving 101. A filter matching nothing
// still exits 0.
TEST(Runner, SelectsCasesAndSetsTheExitStatus) {
  for (const SelectionCase& c : std::vector<SelectionCase>{
           {{"passes"},
            0,
            {"running 1 case\n", "case passes ... ok", "result: ok. 1 passed; 0 failed; 0 ignored; 5 filtered out"},
            {"fails_"}},
           {{"no_such_case"},
            0,
            {"running 0 cases\n", "result: ok. 0 passed; 0 failed; 0 ignored; 6 filtered out"},
            {}},
           {{"passes", "thread"}, 0, {"case passes ... ok", "case runs_on_a_thread_named_after_the_case ... ok"}, {}},
           {{"--exact", "pass"}, 0, {"running 0 cases"}, {}},
           {{"--exact", "passes"}, 0, {"running 1 case\n"}, {}},
           {{"fails_as_expected"}, 0, {"case fails_as_expected ... ok"}, {}},
           {{"never_runs"},
            0,
            {"case never_runs ... ignored, kept for the report", "0 passed; 0 failed; 1 ignored"},
            {"an ignored case ran"}},
           {{"equality"}, 101, {"case fails_an_equality_check ... FAILED", "result: FAILED. 0 passed; 1 failed"}, {}},
           {{}, 101, {"running 6 cases\n", "result: FAILED. 3 passed; 2 failed; 1 ignored; 0 filtered out"}, {}},
       }) {
    HelperRun run = run_helper(c.args);
    // The trace attaches the helper's whole stdout to any check that fails below, including those
    // on the exit code.
    SCOPED_TRACE(run.out);
    EXPECT_EQ(run.exit_code, c.exit_code);
    for (const std::string& text : c.report_has) EXPECT_TRUE(contains(run.out, text)) << text;
    for (const std::string& text : c.report_lacks) EXPECT_FALSE(contains(run.out, text)) << text;
  }
}

TEST(Runner, ReportsAFailureWithMessageComparedValuesAndPlace) {
  HelperRun run = run_helper({"fails_an_equality_check", "throws"});
  EXPECT_EQ(run.exit_code, 101);
  // The expected text pins the order within a block: heading, message with its own line breaks,
  // compared values, then place.
  EXPECT_TRUE(contains(run.out,
                       "---- fails_an_equality_check (tests/helpers/runner_helper.cc:14:6) ----\n"
                       "counts differ\nsecond line\n"
                       "  left: 2\n right: 1\n"
                       "    at: tests/helpers/runner_helper.cc:14\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out,
                       "---- throws_a_standard_exception (tests/helpers/runner_helper.cc:16:6) ----\n"
                       "unexpected error: boom\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "failures:\n    fails_an_equality_check\n    throws_a_standard_exception\n"));
}

TEST(Runner, InvalidOptionFailsWithUsage) {
  HelperRun run = run_helper({"--bogus"});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.err, "error: unrecognized option '--bogus'"));
  EXPECT_TRUE(contains(run.err, "usage: "));
  // An empty stdout shows the command line was refused before the runner printed its "running"
  // line.
  EXPECT_EQ(run.out, "");
}

TEST(Runner, HelpAndListRunNothing) {
  for (const char* flag : {"--help", "-h"}) {
    HelperRun help = run_helper({flag});
    EXPECT_EQ(help.exit_code, 0) << flag;
    EXPECT_TRUE(contains(help.out, "--exact")) << flag;
    EXPECT_FALSE(contains(help.out, "case passes")) << flag;
  }
  // The filter applies to listing too. Comparing the whole of stdout means that an extra heading
  // or count would fail the test.
  HelperRun list = run_helper({"--list", "fails"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out,
            "fails_an_equality_check: unit test (tests/helpers/runner_helper.cc:14:6)\n"
            "fails_as_expected: unit test (tests/helpers/runner_helper.cc:18:6)\n");
}

// The runner reads the race program's command line, but has no stress to run.
TEST(Runner, RefusesStressOptions) {
  // The error differs from the one for --bogus: the option is recognized, then refused, even
  // though "passes" names a real case.
  HelperRun run = run_helper({"--runs", "3", "passes"});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.err, "error: this program runs its cases once")) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
