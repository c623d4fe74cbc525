// Every report that shows a failed run says why it failed: the console's
// failure block, the record, the artifacts, the page and the summary's tally.

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostile_text.h"
#include "model/stress_summary.h"
#include "platform/sandbox_directory.h"
#include "report/artifacts.h"
#include "report/html_report.h"
#include "report/record_report.h"
#include "report/run_report.h"
#include "report/stress_console.h"
#include "sample_traces.h"
#include "test_support.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds a failing run whose counts add up to 1 + 1 = 2 where the message expects 1. The timeline
// is filled in whether or not a trace is given, so passing std::nullopt yields a run that can be
// explained from its timeline alone.
RaceResult duplicated(std::uint64_t run, std::optional<FileTrace> trace) {
  RaceResult result;
  result.run = run;
  result.verdict = RaceClass::duplicated;
  result.message = "exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)";
  result.stream_count = 1;
  result.hook_count = 1;
  result.timeline = sample_duplicate_timeline();
  if (trace) result.trace = *trace;
  return result;
}

// Carries the same trace as a failing run although its verdict is fine. Tests that expect no
// reading and no trace for it therefore show that the verdict suppresses them, not a lack of data.
RaceResult passed(std::uint64_t run) {
  RaceResult result;
  result.run = run;
  result.verdict = RaceClass::stream;
  result.stream_count = 1;
  result.trace = sample_duplicate_trace();
  return result;
}

TEST(ConsoleFailure, SaysWhyAndListsTheOperationsAfterTheMessage) {
  const std::string report = run_report(duplicated(3, sample_duplicate_trace()), "stream_hook_race");
  // find returns npos, the largest size_t, when the text is missing, so the position must be
  // asserted before it is compared; npos would pass the greater-than check below.
  const std::size_t why = report.find(std::string(kSampleDuplicateWhy));
  ASSERT_NE(why, std::string::npos) << report;
  EXPECT_GT(why, report.find("exactly-once invariant violated"));
  EXPECT_LT(why, report.find("hook delay: "));
  // The list counts from 1 while the record's events array counts from 0, so item 4 here is
  // events[3] there. The newline in each pattern also pins the end of the entry, so nothing may
  // follow the path.
  EXPECT_NE(report.find("  1. send CREATE .qmr/pending.200.tmp\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  4. listener OPEN|ACCESS|CLOSE .qmr/pending\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  5. hook-check OPEN|ACCESS|CLOSE .qmr/pending\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  6. listener DELETE .qmr/pending\n"), std::string::npos) << report;

  // Without a trace the explanation must come from the timeline, and no numbered list may appear,
  // not even its first item.
  const std::string untraced = run_report(duplicated(4, std::nullopt), "stream_hook_race");
  EXPECT_NE(untraced.find(std::string(kSampleTimelineWhy)), std::string::npos) << untraced;
  EXPECT_EQ(untraced.find("  1. "), std::string::npos) << untraced;
  EXPECT_EQ(why_text(passed(5)), "");
}

TEST(ConsoleSummary, CountsTheViolationsByReading) {
  StressSummary summary;
  summary.tool = "/opt/zarn";
  // Five runs go in: three traced violations, one untraced violation and one pass. The tally must
  // name 3 + 1 = 4 violations split by reading, which leaves the passing run out of the total.
  for (std::uint64_t run = 0; run < 3; ++run) add_result(summary, duplicated(run, sample_duplicate_trace()));
  add_result(summary, duplicated(3, std::nullopt));
  add_result(summary, passed(4));
  const std::string text = summary_text(summary);
  EXPECT_NE(text.find("readings of the 4 exactly-once violations: 3 both read before either marked, the listener "
                      "marked; 1 timeline: both printed\n"),
            std::string::npos)
      << text;
  // A summary that holds no readings must drop the whole line rather than print a tally of zero.
  summary.readings.reset();
  EXPECT_EQ(summary_text(summary).find("readings of"), std::string::npos);
}

TEST(RecordLine, HoldsTheReadingAndTheTraceOfAFailedRun) {
  const std::string folder = ".qmr/" + kHostileBytes;
  // Going through text and back matters here because the folder name holds hostile bytes:
  // json::parse throws on malformed JSON or ill-formed UTF-8, so the test fails unless the writer
  // made the path valid.
  const json line = json::parse(json_text(record_line(duplicated(3, sample_duplicate_trace(folder)))));
  EXPECT_EQ(line["why"]["reading"], "both_read_listener_marked");
  // The record keeps the bare sentence, while the console constant has a five-character lead-in
  // and a closing newline. One is cut off and the other added before comparing.
  EXPECT_EQ(line["why"]["sentence"].get<std::string>() + "\n", std::string(kSampleDuplicateWhy).substr(5));
  const json& trace = line["trace"];
  EXPECT_EQ(trace["recorder"], "fanotify");
  EXPECT_EQ(trace["state"], "complete");
  ASSERT_EQ(trace["events"].size(), 6u);
  const json& rename = trace["events"][2];
  EXPECT_EQ(rename["role"], "send");
  EXPECT_EQ(rename["operations"], "RENAME");
  // The real name, as JSON carries outside text (bad bytes as U+FFFD).
  EXPECT_EQ(rename["to_path"], decode_lossy(folder + "/pending"));
  EXPECT_EQ(rename["file"], 2);
  // An operation without a result still has the key, with a null value, whereas an event without a
  // second path has no to_path key at all. Hence contains is used for the latter, since operator[]
  // on a const json must not be given a missing key.
  EXPECT_EQ(rename["result"], nullptr);
  EXPECT_FALSE(trace["events"][3].contains("to_path"));

  // Holds the same events that gave both_read_listener_marked above. Changing only the state to
  // incomplete must move the reading back to the timeline, because a cut-off trace may lack the
  // deciding operation.
  FileTrace incomplete = sample_duplicate_trace();
  incomplete.state = TraceState::incomplete;
  incomplete.incomplete_reason = "more than 20000 events";
  const json cut = record_line(duplicated(4, incomplete));
  EXPECT_EQ(cut["trace"]["state"], "incomplete");
  EXPECT_EQ(cut["trace"]["incomplete_reason"], "more than 20000 events");
  EXPECT_EQ(cut["why"]["reading"], "timeline_both_printed");
  EXPECT_FALSE(record_line(passed(5)).contains("trace"));
  EXPECT_FALSE(record_line(passed(5)).contains("why"));
}

TEST(Artifacts, KeepTheTraceAnEventALine) {
  const Sandbox dir = make_sandbox();
  const fs::path artifacts = dir.path() / "artifacts";
  // The run number becomes a folder name padded to four digits, so run 3 lands in run-0003.
  write_artifacts(artifacts, duplicated(3, sample_duplicate_trace()), "stream_hook_race");
  std::istringstream lines(read_whole_file(artifacts / "run-0003" / "trace.jsonl"));
  std::vector<json> events;
  // Each line is parsed by itself, so an event spread over two lines, or a blank line, would make
  // json::parse throw. Six parsed values therefore mean exactly six lines.
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0]["operations"], "CREATE");
  EXPECT_EQ(events[5]["role"], "listener");
  EXPECT_EQ(events[5]["operations"], "DELETE");
  EXPECT_NE(read_whole_file(artifacts / "run-0003" / "report.txt").find(std::string(kSampleDuplicateWhy)),
            std::string::npos);

  // A recorder that ran and saw nothing leaves an empty file; without a recorder there is none.
  FileTrace empty;
  empty.recorder = "fanotify";
  empty.state = TraceState::complete;
  write_artifacts(artifacts, duplicated(4, empty), "stream_hook_race");
  EXPECT_EQ(read_whole_file(artifacts / "run-0004" / "trace.jsonl"), "");
  write_artifacts(artifacts, duplicated(5, std::nullopt), "stream_hook_race");
  EXPECT_FALSE(fs::exists(artifacts / "run-0005" / "trace.jsonl"));
  // Shows that the run's folder was written, so the missing trace file above is not just the
  // result of nothing being saved.
  EXPECT_TRUE(fs::exists(artifacts / "run-0005" / "report.txt"));
}

TEST(HtmlPage, DrawsTheOperationsBetweenTheTwoLanes) {
  const std::string folder = ".qmr/" + kHostileBytes;
  StressSummary summary;
  summary.tool = "/opt/zarn";
  HtmlStressDetails details;
  const std::vector<RaceResult> runs = {duplicated(3, sample_duplicate_trace(folder)), duplicated(4, std::nullopt)};
  // Both arguments of the renderer need each run: the summary gathers the tallies across runs, and
  // the details keep what is shown for a single failed run.
  for (const RaceResult& run : runs) {
    add_result(summary, run);
    details.failed.push_back(html_run(run));
  }
  const std::string page = render_html_report(summary, details);
  // Cuts the five-character lead-in and the final newline off the constant: with a size of 30,
  // substr(5, 24) keeps indexes 5 to 28. The expected text is escaped as well, since the page
  // holds the escaped form.
  EXPECT_NE(
      page.find(html_escape("Why: " + std::string(kSampleDuplicateWhy.substr(5, kSampleDuplicateWhy.size() - 6)))),
      std::string::npos);
  EXPECT_NE(page.find(html_escape(std::string(kSampleTimelineWhy.substr(5, kSampleTimelineWhy.size() - 6)))),
            std::string::npos);
  const std::size_t lanes = page.find("<svg role=\"img\" aria-labelledby=\"tr-run-0003-t");
  // Must stop the test on failure, as substr throws when it is given npos as a start.
  ASSERT_NE(lanes, std::string::npos);
  // Narrows the search to this one drawing, so that the same labels elsewhere on the page cannot
  // satisfy the checks below.
  const std::string svg = page.substr(lanes, page.find("</svg>", lanes) - lanes);
  EXPECT_NE(svg.find(">listener</text>"), std::string::npos);
  EXPECT_NE(svg.find(">hook check</text>"), std::string::npos);
  // The listener's operations on its lane, the hook check's on the other, in order.
  const std::size_t listener_read = svg.find("text-anchor=\"start\">4. listener OPEN|ACCESS|CLOSE");
  // The anchor tells the lanes apart: listener labels start at their position and hook check
  // labels end at theirs. Matching it together with the number checks both lane and order.
  const std::size_t hook_read = svg.find("text-anchor=\"end\">5. hook-check OPEN|ACCESS|CLOSE");
  const std::size_t listener_mark = svg.find("text-anchor=\"start\">6. listener DELETE");
  EXPECT_NE(listener_read, std::string::npos) << svg;
  EXPECT_LT(listener_read, hook_read);
  EXPECT_LT(hook_read, listener_mark);
  // Run 4 has no trace, so it gets no drawing, though it still counts in the tally of readings
  // below.
  EXPECT_EQ(page.find("tr-run-0004"), std::string::npos);
  EXPECT_NE(page.find("<p id=\"readings\">Readings of the 2 exactly-once violations: 1 both read before either "
                      "marked, the listener marked; 1 timeline: both printed.</p>"),
            std::string::npos);
  // The hostile folder name reaches the page through the trace's paths, so a raw escape byte or a
  // live script tag here would mean that a path went out unescaped.
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
}

}  // namespace
