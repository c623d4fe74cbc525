/*
 * Checks the JSON record of race runs at two levels. The RecordLine tests fill a RaceResult by
 * hand and look at what record_line makes of it: keys, nulls and number format. The Record test
 * instead launches the program for five runs, then reads back the record and the summary it wrote
 * and holds their counts against each other.
 */
#include "report/record_report.h"

#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace {

using nlohmann::json;

TEST(RecordLine, HoldsTheRunAsItsReportsSeeIt) {
  RaceResult result;
  result.run = 42;
  result.verdict = RaceClass::duplicated;
  result.hook_delay = std::chrono::milliseconds(7);
  result.stream_count = 1;
  result.hook_count = 1;
  result.send_exit_code = 0;
  // The line break gives the newline check at the end its force: it has to come out escaped for
  // the record to stay on one line.
  result.message = "exactly-once invariant violated\nsecond line";
  result.timeline.send_exited = 600.5;
  // 608.0 - 600.5 gives the 7.5 ms gap expected below, kept apart from the requested delay of 7 so
  // that swapping the two fields would fail.
  result.timeline.hook_check_started = 608.0;
  result.seconds = 1.25;
  const json line = record_line(result);
  EXPECT_EQ(line["version"], kRecordVersion);
  EXPECT_EQ(line["run"], 42);
  EXPECT_EQ(line["class"], class_name(RaceClass::duplicated));
  EXPECT_EQ(line["hook_delay_ms"], 7);
  EXPECT_DOUBLE_EQ(line["measured_gap_ms"].get<double>(), 7.5);
  EXPECT_EQ(line["stream_count"], 1);
  EXPECT_EQ(line["hook_count"], 1);
  EXPECT_EQ(line["send_exit_code"], 0);
  // A step the run never reached is null, not missing.
  EXPECT_TRUE(line["hook_exit_code"].is_null());
  EXPECT_TRUE(line["timeline_ms"]["listener_exited"].is_null());
  EXPECT_DOUBLE_EQ(line["timeline_ms"]["send_exited"].get<double>(), 600.5);
  EXPECT_EQ(line["message"], result.message);
  EXPECT_EQ(line.dump().find('\n'), std::string::npos) << "a record must stay on one line";
}

// The gap is the difference of two clock readings: written to the
// microsecond, not with the subtraction's binary residue (8.123646000000008).
TEST(RecordLine, WritesTheMeasuredGapToTheMicrosecond) {
  RaceResult result;
  result.timeline.send_exited = 512.211857;
  // 520.335503 - 512.211857 is 8.123646 ms, which rounds to 8.124 at three decimals.
  result.timeline.hook_check_started = 520.335503;
  const std::string line = json_text(record_line(result));
  // The comma in the pattern ends the number, so further digits after 8.124 would not match.
  EXPECT_NE(line.find(R"("measured_gap_ms":8.124,)"), std::string::npos) << line;
  // With one end of the gap unset there is nothing to subtract, so the field must turn null.
  result.timeline.hook_check_started.reset();
  EXPECT_TRUE(record_line(result)["measured_gap_ms"].is_null());
}

// Each step under its own name: a step written under another's would move
// every timeline drawn from the record.
TEST(RecordLine, NamesEachTimelineStep) {
  RaceResult result;
  // Filled by position, so these values follow the order in which the timeline's members are
  // declared; reordering the members means reordering the table below.
  result.timeline = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const json timeline = record_line(result)["timeline_ms"];
  const std::pair<const char*, double> steps[] = {
      {"listener_started", 1}, {"info_json_read", 2},     {"send_started", 3},
      {"send_exited", 4},      {"hook_check_started", 5}, {"hook_check_exited", 6},
      {"token_first_seen", 7}, {"stop_started", 8},       {"listener_exited", 9}};
  // Catches a step the record has but the table lacks, which the loop alone would pass over.
  EXPECT_EQ(timeline.size(), std::size(steps)) << timeline.dump();
  for (const auto& [name, ms] : steps) EXPECT_EQ(timeline[name], ms) << name;
}

// Every run has its line, and the lines count what the summary counts: the
// stress's own runs its counts, the reproduction's each of its rounds.
TEST(Record, AgreesWithTheSummary) {
  PrivateDir dir;
  const auto record = dir.path() / "runs.jsonl";
  const auto summary = dir.path() / "summary.json";
  RaceLaunch launch;
  launch.mode = "stream_twice_lines";
  launch.args = {"--runs", "5", "-j", "3", "--record", record.string(), "--summary-json", summary.string()};
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 101) << run.err;
  std::istringstream lines(read_whole_file(record));
  std::map<std::string, int> classes;
  // A set, because three jobs may finish their runs out of order. A run recorded twice would
  // vanish here but still raise its class's count.
  std::set<std::uint64_t> runs;
  std::map<std::uint64_t, std::uint64_t> runs_by_round;
  double ended_s = 0;
  for (std::string text; std::getline(lines, text);) {
    const json line = json::parse(text);
    EXPECT_EQ(line["version"], kRecordVersion);
    EXPECT_FALSE(line["message"].get<std::string>().empty()) << text;
    // Written as the runs end: the time since the stress began only grows.
    EXPECT_GE(line["ended_s"].get<double>(), ended_s) << text;
    // Carried over before the phases part, so the reproduction's lines must continue the same
    // clock as the main ones.
    ended_s = line["ended_s"].get<double>();
    if (line["phase"] == "reproduce") {
      ++runs_by_round[line["round"].get<std::uint64_t>()];
      continue;
    }
    EXPECT_EQ(line["phase"], "main") << text;
    EXPECT_FALSE(line.contains("round")) << text;
    runs.insert(line["run"].get<std::uint64_t>());
    ++classes[line["class"].get<std::string>()];
  }
  EXPECT_EQ(runs, (std::set<std::uint64_t>{0, 1, 2, 3, 4}));
  const json file = json::parse(read_whole_file(summary));
  const json counts = file["counts"];
  ASSERT_TRUE(file.contains("reproduction")) << file.dump();
  const json& rounds = file["reproduction"]["rounds"];
  ASSERT_EQ(runs_by_round.size(), rounds.size()) << file.dump();
  // Rounds count from 0 in the record, matching their place in the summary's array. A run that
  // ended in an error has a line too: 12 counted runs and 1 error need 13 lines.
  for (std::size_t round = 0; round < rounds.size(); ++round)
    EXPECT_EQ(runs_by_round[round],
              rounds[round]["count"]["runs"].get<std::uint64_t>() + rounds[round]["errors"].get<std::uint64_t>())
        << round;
  // A class no line named reads as 0 from the map, so the summary must report 0 for it as well.
  for (RaceClass race_class : kRaceClasses) {
    const std::string name(class_name(race_class));
    EXPECT_EQ(classes[name], counts[name].get<int>()) << name;
  }
  // Pins the actual outcome, since two files that agreed on wrong counts would pass the loop
  // above.
  EXPECT_EQ(classes[std::string(class_name(RaceClass::duplicated))], 5);
}

}  // namespace
