// The console's line for a failed run: one line, within its bound as the
// terminal shows it, escapes and all.
#include "report/stress_console.h"

#include <string>

#include <gtest/gtest.h>

#include "model/race_result.h"
#include "text/text.h"

namespace {

struct FailureMessage {
  const char* name;
  std::string message;
  /// What the line shows after the run's name and class; empty for a cut line.
  std::string whole;
};

void PrintTo(const FailureMessage& c, std::ostream* os) { *os << c.name; }

class FailureLine : public testing::TestWithParam<FailureMessage> {};

TEST_P(FailureLine, FitsItsBoundAsShown) {
  RaceResult result;
  result.run = 7;
  result.verdict = RaceClass::error;
  result.message = GetParam().message;
  const std::string shown = visible_text(failure_line(result));
  EXPECT_LE(shown.size(), kFailureLineLimit) << shown;
  EXPECT_TRUE(shown.starts_with("run-0007 error: ")) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  if (GetParam().whole.empty()) {
    EXPECT_TRUE(shown.ends_with("...")) << shown;
    // Cut no shorter than a character's escape needs.
    EXPECT_GT(shown.size(), kFailureLineLimit - 3 - 10) << shown;
  } else {
    EXPECT_EQ(shown, "run-0007 error: " + GetParam().whole);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StressConsole, FailureLine,
    testing::Values(FailureMessage{"short", "send must exit 0", "send must exit 0"},
                    FailureMessage{"short_with_escapes", "send printed \x1b[2J", R"(send printed \x1b[2J)"},
                    FailureMessage{"long_plain", std::string(400, 'a'), ""},
                    // Each ESC shows as four bytes: 100 of them are 400 on the terminal.
                    FailureMessage{"escapes_longer_shown_than_held", std::string(100, '\x1b'), ""},
                    FailureMessage{"stray_bytes", std::string(120, '\xff'), ""},
                    FailureMessage{"two_byte_characters",
                                   [] {
                                     std::string text;
                                     for (int i = 0; i < 200; ++i) text += "\xC3\xA9";
                                     return text;
                                   }(),
                                   ""},
                    FailureMessage{"only_the_first_line", "first\n" + std::string(400, 'b'), "first"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A program that reproduced what it found ran for the stress and the
// reproduction: its result line says the time of both.
TEST(ResultLine, CountsTheReproductionsTimeToo) {
  StressSummary summary;
  summary.total_seconds = 60.5;
  summary.counts[RaceClass::stream] = 3;
  summary.counts[RaceClass::duplicated] = 1;
  EXPECT_EQ(result_line(summary, false), "\nresult: FAILED. 3 passed; 1 failed; 0 interrupted; finished in 60.50 s\n");
  summary.reproduction = Reproduction{};
  summary.reproduction->seconds = 27.75;
  EXPECT_EQ(result_line(summary, false), "\nresult: FAILED. 3 passed; 1 failed; 0 interrupted; finished in 88.25 s\n");
}

// The line counts each outcome's runs from its classes, every class under
// its own outcome: an error fails, a cut-short run is neither passed nor
// failed.
TEST(ResultLine, CountsTheRunsOfEachOutcome) {
  StressSummary summary;
  summary.total_seconds = 1;
  summary.counts[RaceClass::hook] = 2;
  summary.counts[RaceClass::stream] = 5;
  summary.counts[RaceClass::lost] = 1;
  summary.counts[RaceClass::error] = 3;
  summary.counts[RaceClass::interrupted] = 4;
  EXPECT_EQ(result_line(summary, true),
            "\nresult: interrupted. 7 passed; 4 failed; 4 interrupted; finished in 1.00 s\n");
  summary.counts[RaceClass::lost] = 0;
  summary.counts[RaceClass::error] = 0;
  EXPECT_EQ(result_line(summary, false), "\nresult: ok. 7 passed; 0 failed; 4 interrupted; finished in 1.00 s\n");
}

}  // namespace
