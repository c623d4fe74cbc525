// The runs that ended in an error, by kind: what the console and the page
// say of a stress that failed mostly this way.
#include "report/error_tally.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// Feeds made-up runs to tally_error and checks the text that error_tally_text makes of the tally.
// The kind of an error is its message up to the first colon or semicolon, so details such as a
// path or a captured stderr do not split one cause into several kinds. A tally is filled run by
// run and then rendered together with the number of races in flight, which the hint about a
// missing info.json quotes.
RaceResult error_run(std::string message, RunPhase phase = RunPhase::main) {
  RaceResult result;
  result.verdict = RaceClass::error;
  result.phase = phase;
  result.message = std::move(message);
  return result;
}

TEST(ErrorTally, GroupsErrorsByTheirFirstWordsTheMostFirst) {
  ErrorTally tally;
  for (const char* message : {"info.json missing: No such file or directory", "send must exit 0; stderr: 'boom'",
                              "info.json missing: stream did not contain valid UTF-8",
                              "wait hook-check failed: still running after 60 s; killed",
                              "info.json missing: No such file or directory\nlistener stderr: ''"})
    tally_error(tally, error_run(message));
  // Neither a pass nor a reproduction's run is the stress's error.
  RaceResult passed;
  passed.verdict = RaceClass::stream;
  tally_error(tally, passed);
  // This message would be of the kind "send must exit 0", so if it were tallied that line below
  // would read 2 instead of 1.
  tally_error(tally, error_run("send must exit 0; stderr: ''", RunPhase::reproduce));
  EXPECT_EQ(error_tally_text(tally, 32),
            "\nerrors by kind (not counted as violations):\n"
            "         3  info.json missing\n"
            "         1  send must exit 0\n"
            "         1  wait hook-check failed\n"
            "3 runs found no info.json 500 ms after the listener started: the tool starts slower than 32 races in "
            "flight allow here; fewer (-j), or a bare --hunt, which finds how many the machine keeps\n");
}

TEST(ErrorTally, KeepsABoundedNumberOfKindsAndShowsThemSafely) {
  ErrorTally tally;
  // The first kErrorKinds messages fill the map, and the 3 kinds that come after it is full are
  // added up in other.
  for (std::size_t i = 0; i < kErrorKinds + 3; ++i) tally_error(tally, error_run(fmt::format("kind {}: x", i)));
  // A kind already in the map is still counted under its own name when the map is full: "kind 0"
  // goes to 2 and other stays at 3.
  tally_error(tally, error_run("kind 0: again"));
  EXPECT_EQ(tally.by_kind.size(), kErrorKinds);
  EXPECT_EQ(tally.other, 3u);
  EXPECT_EQ(tally.by_kind.at("kind 0"), 2u);
  const std::string text = error_tally_text(tally, 1);
  EXPECT_NE(text.find("         3  other kinds\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("info.json"), std::string::npos) << text;

  ErrorTally hostile;
  // No colon or semicolon cuts this message short, so the clear-screen sequence and the carriage
  // return belong to the kind and must not reach the terminal raw.
  tally_error(hostile, error_run("spawn failed \x1b[2J\r"));
  const std::string shown = error_tally_text(hostile, 1);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\r'), std::string::npos) << shown;
  EXPECT_EQ(error_tally_text(ErrorTally{}, 4), "");
}

}  // namespace
