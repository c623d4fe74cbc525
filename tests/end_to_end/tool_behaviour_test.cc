// The verdict on each way the tool can behave, good or bad, and the report
// that shows it. It runs on Windows too.
#include <regex>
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

/// One way the tool can behave, and what the program must say about it.
struct ModeCase {
  // Handed to run_program as the argument that selects the behaviour, and reused as the test's
  // name suffix. It must therefore be unique within its suite and hold just letters, digits and
  // underscores, or GoogleTest rejects the name.
  const char* mode;
  // Zero selects the success check, which ignores the fields below; any other value selects the
  // check of the failure report.
  int exit_code;
  /// For a failure: the report's message, exactly, then the compared values.
  std::string message;
  // Kept as text, so the 3 and 0 of send_exit_3 are written "3" and "0". Both sides stay empty in
  // the cases that match just a prefix.
  std::string left = "";
  std::string right = "";
  // Also set where the message runs on into a token whose digits the table cannot know, as in
  // "both".
  bool message_is_prefix = false;  ///< The rest of the message is the platform's.
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModeCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.mode; }

class ToolBehaviour : public testing::TestWithParam<ModeCase> {};

TEST_P(ToolBehaviour, GivesTheVerdictAndLeavesNothingBehind) {
  const ModeCase& c = GetParam();
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, c.mode);
  // EXPECT lets the text checks below still run after a wrong exit code, so one failure shows both
  // symptoms.
  EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
  if (c.exit_code == 0) {
    EXPECT_TRUE(contains(run.out, "exactly_once ... ok")) << run.out;
    return;
  }
  expect_failure_report(run, c.message, c.left, c.right, c.message_is_prefix);
}

// In a raw string the backslash and n stay two characters, matching the report, which prints
// captured output escaped and in quotes.
const std::string kListening = R"("listening\n")";

INSTANTIATE_TEST_SUITE_P(Passes, ToolBehaviour,
                         testing::Values(ModeCase{"exactly_once", 0, ""}, ModeCase{"hook_only", 0, ""},
                                         ModeCase{"token_in_word", 0, ""}, ModeCase{"crlf", 0, ""},
                                         ModeCase{"no_final_lf", 0, ""}, ModeCase{"exit_early", 0, ""},
                                         ModeCase{"stop_fails", 0, ""}, ModeCase{"hook_stderr_noise", 0, ""},
                                         // The token's line after the bad one is still recorded.
                                         ModeCase{"invalid_utf8_line", 0, ""}),
                         [](const auto& info) { return std::string(info.param.mode); });

// The invariant is that the two counts add up to 1. So "both" fails with 1+1=2, "neither" with
// 0+0=0, and the stream_twice cases with 2+0=2, whether the token repeats on one line or on two.
INSTANTIATE_TEST_SUITE_P(
    Fails, ToolBehaviour,
    testing::Values(ModeCase{"no_info", 101, "info.json missing: " + kNoSuchFileWords},
                    ModeCase{"info_not_json", 101,
                             "info.json parse: [json.exception.parse_error.101] parse error at line 1, column 2", "",
                             "", true},
                    ModeCase{"session_number", 101, "session_id field missing"},
                    ModeCase{"session_null", 101, "session_id field missing"},
                    ModeCase{"session_absent", 101, "session_id field missing"},
                    ModeCase{"session_in_array", 101, "session_id field missing"},
                    ModeCase{"send_exit_3", 101, R"(send must exit 0; stderr: send broke: "disk" full)", "3", "0"},
                    ModeCase{"hook_exit_1", 101, "hook-check must always exit 0", "1", "0"},
                    ModeCase{"both", 101,
                             "exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)\n"
                             "stream stdout: \"listening\\nRACE_TOKEN_body_",
                             "", "", true},
                    ModeCase{"neither", 101,
                             "exactly-once invariant violated: stream_count=0 hook_count=0 (expected total=1)\n"
                             "stream stdout: " +
                                 kListening + "\nhook stdout: \"\"",
                             "0", "1"},
                    ModeCase{"stream_twice_lines", 101, "exactly-once invariant violated: stream_count=2 hook_count=0",
                             "", "", true},
                    ModeCase{"stream_twice_one_line", 101,
                             "exactly-once invariant violated: stream_count=2 hook_count=0", "", "", true},
                    ModeCase{"hook_invalid_byte", 101,
                             "exactly-once invariant violated: stream_count=0 hook_count=0 (expected total=1)\n"
                             "stream stdout: " +
                                 kListening + "\nhook stdout: \"a" + kFffd + "b\"",
                             "0", "1"}),
    [](const auto& info) { return std::string(info.param.mode); });

TEST(RaceFailureMessage, ShowsBothOutputsInQuotedForm) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "quoting");
  EXPECT_EQ(run.exit_code, 101);
  std::smatch match;
  // ASSERT stops the test here, since without a match there is no token to build the expected text
  // from. The match points into run.out, which must stay unchanged until the token is copied.
  ASSERT_TRUE(std::regex_search(run.out, match, std::regex("(RACE_TOKEN_body_[0-9]+_[0-9]+)"))) << run.out;
  std::string token = match[1];
  std::string expected =
      "----\nexactly-once invariant violated: stream_count=2 hook_count=0 (expected total=1)\n"
      R"(stream stdout: "listening\nsay \"hi\" \\ tab\there cr\rmid \u{1} )" +
      token + " " + token +
      R"(\n")"
      "\n"
      R"(hook stdout: "")"
      "\n"
      "  left: 2\n right: 1\n";
  // Searching for the block as one string also checks the order of its lines and that nothing
  // comes between them.
  EXPECT_TRUE(contains(run.out, expected)) << run.out;
}

}  // namespace
