// The reports of --interleave over outcomes built here: the page parses as
// XML and holds a cell per order and lanes only for the failing ones, the
// record's lines parse as JSON with every field, the artifacts hold a
// folder per failed run only, and a report that fails is given up alone.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "platform/report_file.h"
#include "report/interleave_artifacts.h"
#include "report/interleave_console.h"
#include "report/interleave_html.h"
#include "report/interleave_record.h"
#include "report/interleave_reporter.h"
#include "report/interleave_reports.h"
#include "sample_traces.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds outcomes of --interleave by hand and passes them to the page, the record, the artifacts
// and the reporter list, then reads the results back with a parser or from disk. Orders are
// written short and completed by whole_order: "L:list,S:rename" gains L:open, L:rename and the
// three H steps, so expected texts hold the full order. Runs are gathered into order outcomes, and
// Sample bundles both with the closing summary. Reporters take on_run for the runs first and
// on_finish once afterwards. A malformed order throws here, so a typing slip stops the test with
// the parser's reason.
InterleaveOrder order_of(const std::string& text) {
  std::string why;
  const std::optional<InterleaveOrder> order = parse_order(text, why);
  if (!order) throw std::invalid_argument(text + ": " + why);
  return whole_order(*order);
}

/// Each step made, with a call of its kind.
std::vector<HappenedStep> made_steps(const InterleaveOrder& order) {
  std::vector<HappenedStep> steps;
  // Whatever is neither list nor open falls to the last branch, so the renames of all paths, the
  // held send's S:rename included, carry the unlink call.
  for (const OrderStep& step : order)
    steps.push_back({step, true,
                     step.step == InterleaveStep::list   ? "stat .qmr/pending"
                     : step.step == InterleaveStep::open ? "open .qmr/pending"
                                                         : "unlink .qmr/pending"});
  return steps;
}

/// A run of order `number` (of `orders`), its class `race_class`.
InterleaveRunOutcome run_of(const std::string& order, std::size_t number, std::size_t orders, unsigned run,
                            RaceClass race_class) {
  InterleaveRunOutcome outcome;
  outcome.order = order_of(order);
  outcome.order_number = number;
  outcome.orders = orders;
  outcome.run = run;
  // Reads the completed order, so the order must be set first: "L:list" alone still yields a step
  // for each operation that whole_order adds.
  outcome.steps = made_steps(outcome.order);
  outcome.result.verdict = race_class;
  outcome.result.timeline = sample_duplicate_timeline();
  outcome.result.seconds = 0.75;
  // Passing runs keep an empty message, reading and list of free calls, which the record test for
  // a passing run relies on. No run gets a trace here; tests that need one set it themselves.
  if (is_failure(race_class)) {
    // Text the page must escape, or it would not parse.
    outcome.result.message = "exactly-once invariant violated: <b>R&D</b> \"both\"";
    outcome.reading = "both paths read the message before either marked it delivered";
    outcome.free_calls = {"L: stat .qmr/pending"};
  }
  return outcome;
}

/// The order's outcome from its runs, as the mode gathers it.
InterleaveOrderOutcome order_outcome(const std::vector<InterleaveRunOutcome>& runs) {
  InterleaveOrderOutcome outcome;
  // Takes the order from the first run, so runs must not be empty and should all be of the same
  // order.
  outcome.order = runs.front().order;
  for (const InterleaveRunOutcome& run : runs) add_run_to_order(outcome, run);
  return outcome;
}

/// Three orders: one that passes, one duplicated in its second run only,
/// and one with the send held that loses the message.
struct Sample {
  // The second order passes by the hook in run 1 and fails in run 2. That shows whether a report
  // takes the failed run's class and folder or simply those of the first run.
  std::vector<std::vector<InterleaveRunOutcome>> runs = {
      {run_of("L:list,L:open,L:rename", 1, 3, 1, RaceClass::stream),
       run_of("L:list,L:open,L:rename", 1, 3, 2, RaceClass::stream)},
      {run_of("L:list,H:list,L:open,H:open", 2, 3, 1, RaceClass::hook),
       run_of("L:list,H:list,L:open,H:open", 2, 3, 2, RaceClass::duplicated)},
      {run_of("L:list,S:rename", 3, 3, 1, RaceClass::lost), run_of("L:list,S:rename", 3, 3, 2, RaceClass::lost)},
  };
  std::vector<InterleaveOrderOutcome> outcomes;
  InterleaveEnd end;
  Sample() {
    // Runs in the constructor body, after the member initializer has filled runs.
    for (const auto& order : runs) outcomes.push_back(order_outcome(order));
    end.runs_per_order = 2;
    // Set by hand and shown as given, one line per kind of failure. The page's verdict instead
    // counts the failing orders together: 1 duplicated and 1 lost make "2 of 3 orders failed".
    end.summary = {"1 of 3 orders deliver twice", "1 of 3 orders lose the message"};
    end.reproduce = "--interleave L:list,S:rename --runs 1";
  }
};

// Every test writes into a directory of its own, removed afterwards.
class InterleaveReportFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "interleave_reports_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, hence a mutable string. A
    // failed assertion in SetUp skips the test body, and dir_ is set only after success, so it
    // never names a directory that was not made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST(InterleaveHtml, ParsesAsXmlWithACellPerOrderAndLanesOnlyForTheFailingOnes) {
  const Sample sample;
  InterleaveHtmlDetails details;
  details.program = "build/stream_hook_race";
  details.artifacts_link = ArtifactsLink{"art", "art"};
  const std::string page = render_interleave_html(sample.outcomes, sample.end, details);
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_string(page.c_str());
  // Fatal, because the queries below would find nothing in a page that did not parse. The message
  // shows up to 80 characters from the offset where the parser stopped.
  ASSERT_TRUE(parsed) << parsed.description() << " at " << parsed.offset << ": "
                      << page.substr(static_cast<std::size_t>(parsed.offset), 80);

  // A query without a match gives an empty node whose child_value is "", so a missing element
  // fails the comparison instead of crashing.
  EXPECT_STREQ(document.select_node("//*[@id='verdict']").node().child_value(), "FAILED: 2 of 3 orders failed");
  std::vector<std::string> lines;
  for (const pugi::xpath_node& line : document.select_nodes("//ul[@id='summary']/li"))
    lines.emplace_back(line.node().child_value());
  EXPECT_EQ(lines, sample.end.summary);
  // The reproduce line in end starts at its options; the page puts details.program in front of it.
  EXPECT_STREQ(document.select_node("//pre[@id='reproduce']").node().child_value(),
               "build/stream_hook_race --interleave L:list,S:rename --runs 1");

  // A cell per order, in the order tried, by its class: the failed run's where one failed.
  std::vector<std::pair<std::string, std::string>> cells;
  for (const pugi::xpath_node& cell : document.select_nodes("//ol[@id='grid']/li"))
    cells.emplace_back(cell.node().attribute("data-order").value(), cell.node().attribute("data-class").value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"L:list,L:open,L:rename,H:list,H:open,H:rename", "stream"},
      {"L:list,H:list,L:open,H:open,L:rename,H:rename", "duplicated"},
      {"L:list,S:rename,L:open,L:rename,H:list,H:open,H:rename", "lost"},
  };
  EXPECT_EQ(cells, expected);
  for (const pugi::xpath_node& cell : document.select_nodes("//ol[@id='grid']/li"))
    EXPECT_STREQ(cell.node().child("code").child_value(), cell.node().attribute("data-order").value());

  // Lanes for the two failing orders only, a row per step in release order,
  // each step in its own path's lane; the send's lane only where it is held.
  const pugi::xpath_node_set tables = document.select_nodes("//table[@class='lanes']");
  // The size is checked as fatal, since with no tables the loop below would pass without testing
  // anything.
  ASSERT_EQ(tables.size(), 2u) << excerpt(page);
  for (const pugi::xpath_node& table : tables) {
    const std::string order = table.node().attribute("data-order").value();
    std::vector<std::string> lanes;
    // The table's first child is its header row. The names read here also serve as the column
    // index for the step rows below.
    for (const pugi::xml_node header : table.node().first_child().children("th"))
      lanes.emplace_back(header.child_value());
    const bool send_held = order.find("S:rename") != std::string::npos;
    const std::vector<std::string> expected_lanes =
        send_held ? std::vector<std::string>{"Step", "listener", "send (held)", "hook check"}
                  : std::vector<std::string>{"Step", "listener", "hook check"};
    EXPECT_EQ(lanes, expected_lanes) << order;
    std::string released;
    for (const pugi::xml_node row : table.node().children("tr")) {
      const std::string step = row.attribute("data-step").value();
      // The header row has no data-step attribute and is skipped, so released gathers the steps
      // alone.
      if (step.empty()) continue;
      released += (released.empty() ? "" : ",") + step;
      // The cell in the step's lane holds it; every other lane is empty.
      const std::string lane = step[0] == 'L' ? "listener" : step[0] == 'H' ? "hook check" : "send (held)";
      std::size_t column = 0;
      for (const pugi::xml_node cell : row.children("td")) {
        const std::string text = cell.child_value();
        // Column 0 is the "Step" column and not a lane, so the rule of one filled cell starts at
        // column 1.
        if (column > 0) {
          EXPECT_EQ(!text.empty(), lanes[column] == lane) << order << " " << step << " in " << lanes[column];
          if (!text.empty()) {
            // Dropping the two characters of the path prefix leaves the step's name: for "L:list"
            // the cell must begin with "list: ".
            EXPECT_TRUE(text.starts_with(step.substr(2) + ": ")) << text;
          }
        }
        ++column;
      }
    }
    // Joining the rows gives back the order exactly, so a step that is missing, repeated or out of
    // place fails here.
    EXPECT_EQ(released, order);
  }
  // The reading, the message as it was, and a link to the first failed run's folder.
  const pugi::xml_node duplicated = document.select_node("//section[@id='order-02']").node();
  ASSERT_TRUE(duplicated) << excerpt(page);
  EXPECT_STREQ(duplicated.select_node(".//p[@class='why']").node().child_value(),
               "Reading: both paths read the message before either marked it delivered");
  // The parser undoes the escaping, so the message comes back as it was given. Had the page
  // written it raw, <b> would have become an element and this text would end before it.
  EXPECT_TRUE(contains(duplicated.select_node(".//pre[2]").node().child_value(), "<b>R&D</b> \"both\""));
  // Points to run 2 because run 1 of this order passed. The path is relative, made of the link
  // given in details and the run's folder name.
  EXPECT_STREQ(duplicated.select_node(".//a").node().attribute("href").value(), "art/order-02-run-2/");
  EXPECT_FALSE(document.select_node("//section[@id='order-01']"));
  // Self-contained: nothing fetched, nothing run.
  EXPECT_FALSE(document.select_node("//script"));
  for (const pugi::xpath_node& reference : document.select_nodes("//*[@src or @href]")) {
    const std::string target = reference.node().attribute("href").value();
    // An address with a scheme has a colon, so its absence means that the links stay relative to
    // the page.
    EXPECT_EQ(target.find(':'), std::string::npos) << target;
    EXPECT_FALSE(reference.node().attribute("src")) << reference.node().name();
  }
}

TEST(InterleaveHtml, APassingSetOfOrdersHasCellsAndNoLanes) {
  const std::vector<InterleaveOrderOutcome> outcomes = {
      order_outcome({run_of("L:list,L:open,L:rename", 1, 2, 1, RaceClass::stream)}),
      order_outcome({run_of("H:list", 2, 2, 1, RaceClass::hook)})};
  // reproduce is left empty, and the page must then omit that element altogether rather than show
  // an empty one.
  InterleaveEnd end;
  end.summary = {"exactly once in every order of these operations (2 orders)"};
  const std::string page = render_interleave_html(outcomes, end, {});
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(page.c_str())) << excerpt(page);
  EXPECT_STREQ(document.select_node("//*[@id='verdict']").node().child_value(), "PASSED: exactly once in every order");
  EXPECT_EQ(document.select_nodes("//ol[@id='grid']/li").size(), 2u);
  EXPECT_TRUE(document.select_nodes("//table[@class='lanes']").empty());
  EXPECT_FALSE(document.select_node("//*[@id='reproduce']"));
}

TEST(InterleaveRecord, ALineHoldsTheOrderTheRunTheStepsAndTheReading) {
  InterleaveRunOutcome run = run_of("L:list,H:list,L:open,H:open", 6, 20, 2, RaceClass::duplicated);
  // Index 4 is L:rename, since the order completes to L:list, H:list, L:open, H:open, L:rename,
  // H:rename. It is marked as not made, so its text is a reason and the record must store it under
  // "not_made" instead of "call".
  run.steps[4] = {{InterleavePath::listener, InterleaveStep::rename}, false, "went to its pulse sleep before it"};
  run.result.trace = sample_duplicate_trace();
  // Goes through text and back, so the checks see what a reader of the file would parse and not
  // the object in memory.
  const json line = json::parse(interleave_record_line(run).dump());
  EXPECT_EQ(line["version"], 1);
  EXPECT_EQ(line["order"], "L:list,H:list,L:open,H:open,L:rename,H:rename");
  EXPECT_EQ(line["order_number"], 6);
  EXPECT_EQ(line["run"], 2);
  EXPECT_EQ(line["class"], "duplicated");
  ASSERT_EQ(line["steps"].size(), 6u);
  // Compares whole objects, so a made step that also carried a "not_made" key would fail.
  EXPECT_EQ(line["steps"][0], json({{"step", "L:list"}, {"made", true}, {"call", "stat .qmr/pending"}}));
  EXPECT_EQ(line["steps"][4],
            json({{"step", "L:rename"}, {"made", false}, {"not_made", "went to its pulse sleep before it"}}));
  EXPECT_EQ(line["free_calls"], json({"L: stat .qmr/pending"}));
  EXPECT_EQ(line["reading"], run.reading);
  EXPECT_EQ(line["message"], run.result.message);
  EXPECT_EQ(line["timeline_ms"]["send_exited"], 510);
  EXPECT_EQ(line["trace"]["events"].size(), run.result.trace.events.size());
  // The sentence in "reading" is copied from the outcome, while "why" goes with the trace: the run
  // below that has no trace must have no "why" either.
  EXPECT_EQ(line["why"]["reading"], "both_read_listener_marked");
  // What only a stress's run has.
  for (const char* key : {"phase", "hook_delay_ms", "perturbation", "measured_gap_ms"})
    EXPECT_FALSE(line.contains(key)) << key;
}

TEST(InterleaveRecord, APassingRunWithoutARecorderHasNoTraceAndNoReading) {
  const json line = interleave_record_line(run_of("L:list", 1, 20, 1, RaceClass::stream));
  EXPECT_EQ(line["class"], "stream");
  EXPECT_FALSE(line.contains("trace"));
  EXPECT_FALSE(line.contains("reading"));
  EXPECT_FALSE(line.contains("why"));
  // Unlike the trace and the reading, the message is present even when it is empty.
  EXPECT_EQ(line["message"], "");
}

TEST_F(InterleaveReportFiles, TheRecordHasALinePerRunAndLandsWholeAtTheEnd) {
  const Sample sample;
  const fs::path path = dir_ / "record.jsonl";
  std::unique_ptr<InterleaveReporter> record = make_interleave_record_reporter(inspect_report_target(path));
  std::vector<std::pair<std::string, unsigned>> written;
  for (const auto& order : sample.runs)
    for (const InterleaveRunOutcome& run : order) {
      record->on_run(run);
      written.emplace_back(order_text(run.order), run.run);
    }
  // All six runs have been reported by now, but nothing may stand at the path until on_finish, so
  // a reader never meets a record that is partly written.
  EXPECT_FALSE(fs::exists(path)) << "written whole, at the end";
  record->on_finish(sample.outcomes, sample.end);
  std::istringstream lines(read_whole_file(path));
  std::vector<std::pair<std::string, unsigned>> read;
  for (std::string text; std::getline(lines, text);) {
    const json line = json::parse(text);
    EXPECT_GE(line["ended_s"].get<double>(), 0);
    read.emplace_back(line["order"], line["run"]);
  }
  // Compares the pairs in sequence: six lines, in the order the runs were reported, with the
  // completed order text.
  EXPECT_EQ(read, written);
}

TEST_F(InterleaveReportFiles, TheArtifactsHoldAFolderPerFailedRunOnly) {
  const Sample sample;
  std::unique_ptr<InterleaveReporter> artifacts = make_interleave_artifacts_reporter(dir_ / "art");
  // A copy, because sample is const. This is the one run given a trace, so it alone can show that
  // trace.jsonl is written.
  InterleaveRunOutcome traced = sample.runs[2][1];
  traced.result.trace = sample_duplicate_trace();
  for (const InterleaveRunOutcome& run :
       {sample.runs[0][0], sample.runs[0][1], sample.runs[1][0], sample.runs[1][1], sample.runs[2][0], traced})
    artifacts->on_run(run);
  artifacts->on_finish(sample.outcomes, sample.end);
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(dir_ / "art")) folders.insert(entry.path().filename().string());
  // Three of the six runs failed: the second of order 2 and both of order 3. The folder name pads
  // the order number to two digits but not the run number.
  EXPECT_EQ(folders, (std::set<std::string>{"order-02-run-2", "order-03-run-1", "order-03-run-2"}));
  // The console's block for the run, its timeline, and its trace where a recorder ran.
  EXPECT_EQ(read_whole_file(dir_ / "art" / "order-02-run-2" / "report.txt"), interleave_run_text(sample.runs[1][1]));
  // The comparison above would also hold if both texts were wrong in the same way, so the first
  // line is checked against fixed words too.
  EXPECT_TRUE(read_whole_file(dir_ / "art" / "order-02-run-2" / "report.txt")
                  .starts_with("order  2/3 L:list,H:list,L:open,H:open,L:rename,H:rename: duplicated\n"));
  EXPECT_EQ(read_whole_file(dir_ / "art" / "order-02-run-2" / "timeline.txt"),
            timeline_text(sample_duplicate_timeline()));
  EXPECT_FALSE(fs::exists(dir_ / "art" / "order-02-run-2" / "trace.jsonl"));
  std::istringstream trace(read_whole_file(dir_ / "art" / "order-03-run-2" / "trace.jsonl"));
  std::size_t events = 0;
  // Each line has to be valid JSON by itself. The count rises once per line, so the check below
  // ties one line to one event of the trace.
  for (std::string line; std::getline(trace, line); ++events) EXPECT_TRUE(json::accept(line)) << line;
  EXPECT_EQ(events, traced.result.trace.events.size());
}

/// A report that fails at its first run.
class FailingReporter : public InterleaveReporter {
 public:
  explicit FailingReporter(int& calls) : calls_(calls) {}
  void on_run(const InterleaveRunOutcome&) override {
    // Counted before the throw, so the call that fails is included and calls tells how often the
    // reporter was tried.
    ++calls_;
    throw std::runtime_error("No space left on device");
  }

 private:
  int& calls_;
};

class CountingReporter : public InterleaveReporter {
 public:
  // The results go to the caller's variables, because the reporter itself is handed over as a
  // unique_ptr and the test cannot read its members afterwards.
  explicit CountingReporter(int& runs, bool& finished) : runs_(runs), finished_(finished) {}
  void on_run(const InterleaveRunOutcome&) override { ++runs_; }
  void on_finish(const std::vector<InterleaveOrderOutcome>&, const InterleaveEnd&) override { finished_ = true; }

 private:
  int& runs_;
  bool& finished_;
};

TEST(InterleaveReporters, AReportThatFailsIsGivenUpAloneAndTheOthersGoOn) {
  const Sample sample;
  // Declared before reporters, so they outlive the two reporters that hold references to them.
  int failing_calls = 0, counted = 0;
  bool finished = false;
  InterleaveReporters reporters;
  // Added first, so an exception that escaped or ended the round would keep the counting reporter
  // below from seeing the run.
  reporters.add("--record r.jsonl", std::make_unique<FailingReporter>(failing_calls));
  reporters.add("--html p.html", std::make_unique<CountingReporter>(counted, finished));
  // Has to start before the first run, since that is when the error is printed. The comparison
  // below takes the whole captured text, so printing it again for a later run would fail.
  testing::internal::CaptureStderr();
  for (const auto& order : sample.runs)
    for (const InterleaveRunOutcome& run : order) reporters.run(run);
  reporters.finish(sample.outcomes, sample.end);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: --record r.jsonl: No space left on device\n");
  // Six runs were sent but the failing reporter was called once: after its first exception it gets
  // no more runs. The other one saw 3 orders of 2 runs, 6 in all.
  EXPECT_EQ(failing_calls, 1);
  EXPECT_EQ(counted, 6);
  EXPECT_TRUE(finished);
  // The failure is still known after finish, although the other report completed.
  EXPECT_TRUE(reporters.failed());
}

}  // namespace
