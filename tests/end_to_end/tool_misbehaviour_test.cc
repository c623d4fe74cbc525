// The race program against a tool that behaves badly: processes that will
// not die or that outlive their run, floods of output, odd info.json files.
//
// One table for every misbehaviour of the tool: the verdict, within a
// generous time, and (checked by run_race for every row) no process of the
// run alive the moment the program exits, nothing left in TMPDIR, bounded
// memory. It runs on Windows too, with the rows whose misbehaviour Windows
// has (the others need signals, process groups, FIFOs or device files).
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "windows_race_harness.h"
#else
#include "race_harness.h"
#include "test_support.h"
#endif
#include "text/text.h"

namespace {

struct Misbehaviour {
  std::string mode;
  int exit_code;
  /// For a failure: the report's message, then the compared values.
  std::string message = "";
  std::string left = "";
  std::string right = "";
  bool message_is_prefix = false;  ///< The rest of the message varies from run to run.
  int within_seconds = 30;
  /// Time for a listener the program failed to end to recreate its home.
  int settle_ms = 0;
  std::string program = RACE_PROGRAM_FAKE;
};

void PrintTo(const Misbehaviour& c, std::ostream* os) { *os << c.mode; }

class ToolMisbehaviour : public testing::TestWithParam<Misbehaviour> {};

TEST_P(ToolMisbehaviour, GivesTheVerdictInTimeAndLeavesNothingBehind) {
  const Misbehaviour& c = GetParam();
  RaceLaunch launch;
  launch.program = c.program;
  launch.mode = c.mode;
  // Past the bound, but not so far that a hung program holds up the suite.
  launch.limit = std::chrono::seconds(c.within_seconds + 15);
  launch.settle = std::chrono::milliseconds(c.settle_ms);
  ProgramRun run = run_race(launch);
  EXPECT_EQ(run.signal, 0) << "the program was killed by a signal";
  EXPECT_EQ(run.exit_code, c.exit_code) << excerpt(run.out) << run.err;
  EXPECT_LT(run.seconds, c.within_seconds);
  if (c.exit_code == 0) {
    EXPECT_TRUE(contains(run.out, "exactly_once ... ok")) << excerpt(run.out);
  } else {
    expect_failure_report(run, c.message, c.left, c.right, c.message_is_prefix);
  }
}

auto misbehaviour_name = [](const testing::TestParamInfo<Misbehaviour>& info) { return param_name(info.param.mode); };

// A listener that only SIGKILL ends, whatever step fails first.
INSTANTIATE_TEST_SUITE_P(
    StubbornListener, ToolMisbehaviour,
    testing::Values(
        Misbehaviour{"stubborn,no_info", 101, "info.json missing: " + kNoSuchFileWords},
        Misbehaviour{"stubborn,info_not_json", 101, "info.json parse: ", "", "", true},
        Misbehaviour{"stubborn,session_absent", 101, "session_id field missing"},
        Misbehaviour{"stubborn,send_exit_3", 101, R"(send must exit 0; stderr: send broke: "disk" full)", "3", "0"},
        Misbehaviour{"stubborn,hook_exit_1", 101, "hook-check must always exit 0", "1", "0"},
        // Wakes 700 ms after its start and recreates its directories: had it
        // survived the run, a sandbox would reappear in TMPDIR.
        Misbehaviour{"late_start,no_info", 101, "info.json missing: " + kNoSuchFolderWords, "", "", false, 30, 1500}),
    misbehaviour_name);

#ifdef RACE_PROGRAM_FAKE_BOUNDED
// The build without pidfd, whose tool runs are bounded at 3 s: the bound
// holds there too, and only a run still going is reported as killed.
Misbehaviour bounded(Misbehaviour row) {
  row.program = RACE_PROGRAM_FAKE_BOUNDED;
  return row;
}

INSTANTIATE_TEST_SUITE_P(
    ToolRunBound, ToolMisbehaviour,
    testing::Values(
        bounded({"exactly_once", 0}),
        bounded({"send_hangs", 101, "wait send failed: still running after 3 s; killed", "", "", false, 20}),
        bounded({"hook_hangs", 101, "wait hook-check failed: still running after 3 s; killed", "", "", false, 20}),
        // Every outcome of the stop is ignored, its hanging too.
        bounded({"stop_hangs", 0, "", "", "", false, 20}),
        // Exited at once, though what it left holds its output open.
        bounded({"send_sleeper", 0, "", "", "", false, 10}), bounded({"hook_sleeper", 0, "", "", "", false, 10}),
        bounded({"hook_floods_first,big_session", 0, "", "", "", false, 10})),
    misbehaviour_name);
#endif

INSTANTIATE_TEST_SUITE_P(ListenerStderr, ToolMisbehaviour,
                         testing::Values(
                             // ~6 KB every 20 ms: a listener blocked on a full stderr pipe would
                             // neither deliver nor see the stop.
                             Misbehaviour{"stderr_flood", 0, "", "", "", false, 10}, Misbehaviour{"stderr_burst", 0},
                             Misbehaviour{"stderr_text,send_exit_3", 101,
                                          "send must exit 0; stderr: send broke: \"disk\" full\n"
                                          R"(listener stderr: "listener: warming up\n")",
                                          "3", "0"}),
                         misbehaviour_name);

INSTANTIATE_TEST_SUITE_P(LinesThatAreNotUtf8, ToolMisbehaviour,
                         testing::Values(
                             // The token after the bad line still counts: here it makes a duplicate.
                             Misbehaviour{
                                 "stray_byte,both", 101,
                                 "exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)\n"
                                 R"(stream stdout: "listening\n)" +
                                     kFffd + R"(\nRACE_TOKEN_body_)",
                                 "2", "1", true},
                             Misbehaviour{"stray_byte", 0}),
                         misbehaviour_name);

// Processes a tool run leaves behind, holding its output or not, in its
// process group or out of it.
INSTANTIATE_TEST_SUITE_P(LeftoverProcesses, ToolMisbehaviour,
                         testing::Values(Misbehaviour{"grandchild_yes", 0}, Misbehaviour{"grandchild_zero", 0},
                                         Misbehaviour{"send_sleeper", 0}, Misbehaviour{"hook_sleeper", 0},
                                         Misbehaviour{"stop_sleeper", 0}, Misbehaviour{"listener_sleeper", 0},
                                         Misbehaviour{"listener_setsid_sleeper", 0}),
                         misbehaviour_name);

const Misbehaviour kHookCheckRows[] = {
    // 1 MiB out before reading a 100 KB payload: both pipes full at once.
    Misbehaviour{"hook_floods_first,big_session", 0},
    // Exits with most of its 100 KB payload unwritten: judged by its exit
    // code and output, not by the broken pipe.
    Misbehaviour{"hook_only,hook_skips_stdin,big_session", 0},
    Misbehaviour{"hook_twice", 101,
                 "exactly-once invariant violated: stream_count=0 hook_count=2 (expected total=1)\n"
                 R"(stream stdout: "listening\n")"
                 "\n"
                 R"(hook stdout: "RACE_TOKEN_body_)",
                 "2", "1", true},
#ifndef _WIN32
    // kill(0, SIGTERM) from the send must reach only the send.
    Misbehaviour{"send_kills_group", 101, "send must exit 0; stderr: ", "-1", "0"},
#endif
};
INSTANTIATE_TEST_SUITE_P(HookCheck, ToolMisbehaviour, testing::ValuesIn(kHookCheckRows), misbehaviour_name);

const Misbehaviour kInfoJsonRows[] = {
#ifndef _WIN32
    Misbehaviour{"info_fifo", 101, "info.json missing: not a regular file"},
    Misbehaviour{"info_dev_zero", 101, "info.json missing: not a regular file"},
#endif
    Misbehaviour{"info_dir", 101, "info.json missing: not a regular file"},
    Misbehaviour{"info_huge", 101, "info.json missing: larger than 1 MiB"},
    Misbehaviour{"info_overflow", 101, "info.json parse: ", "", "", true},
    Misbehaviour{"info_nul", 101, "session_id holds a NUL character"},
    // Written 300 ms after the listener starts: inside the 500 ms pause.
    Misbehaviour{"info_late", 0},
};
INSTANTIATE_TEST_SUITE_P(InfoJson, ToolMisbehaviour, testing::ValuesIn(kInfoJsonRows), misbehaviour_name);

}  // namespace
