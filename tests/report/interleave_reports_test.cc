// The reports of --interleave as --interleave --baseline reads them back,
// what that reader refuses, and how the reports carry a fix's statement.
#include "report/interleave_reports.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "report/summary_json.h"

namespace {

using json = nlohmann::json;

/// The check-then-remove tool's 20 orders, each twice.
std::vector<InterleaveOrderOutcome> check_then_remove() {
  // Each of the two paths takes list, open, rename in that sequence, so the orders number
  // 6!/(3!*3!) = 20. The baseline test below counts on this list's length and on which orders come
  // out duplicated.
  std::vector<InterleaveOrderOutcome> outcomes;
  for (const InterleaveOrder& order : every_order()) {
    // An order escapes duplication only if one path renames before the other opens. With L first,
    // H:list can still stand in any of 4 places around L's three steps, and the same goes for H
    // first. That makes 8 stream orders and 12 duplicated ones.
    const RaceClass c = each_opens_before_other_renames(order) ? RaceClass::duplicated : RaceClass::stream;
    InterleaveOrderOutcome outcome;
    outcome.order = order;
    // One class per run: the reader refuses a summary whose classes differ in number from
    // runs_per_order, so a summary of these outcomes needs end_of(2).
    outcome.classes = {c, c};
    outcome.steps = {"L:list    stat .qmr/pending"};
    outcome.seconds = 1.5;
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

// The runs given here must equal the number of classes each outcome holds, or the summary written
// from them cannot be read back. The baseline, fix and after_fix stay unset, which is the state of
// a run without --baseline.
InterleaveEnd end_of(unsigned runs) {
  InterleaveEnd end;
  end.summary = {"12 of 20 orders deliver twice"};
  end.runs_per_order = runs;
  return end;
}

TEST(InterleaveBaselineReading, ReadsBackEachOrderAndItsClassesFromTheSummaryARunWrites) {
  const std::vector<InterleaveOrderOutcome> outcomes = check_then_remove();
  const InterleaveBaseline baseline = interleave_baseline_from_text(interleave_summary_json(outcomes, end_of(2)));
  EXPECT_EQ(baseline.runs_per_order, 2u);
  // The loop indexes both lists by the same i, so a difference in length has to end the test here.
  ASSERT_EQ(baseline.outcomes.size(), outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(baseline.outcomes[i].order, outcomes[i].order) << i;
    EXPECT_EQ(baseline.outcomes[i].classes, outcomes[i].classes) << i;
  }
}

TEST(InterleaveBaselineReading, RefusesWhatNoInterleaveRunWrote) {
  const std::string good = interleave_summary_json(check_then_remove(), end_of(2));
  // Parses the good summary afresh on each call, so a case carries its own change and nothing from
  // the cases before it.
  const auto with = [&](const std::function<void(json&)>& change) {
    json document = json::parse(good);
    change(document);
    return document.dump();
  };
  // Builds the two texts that overstep a bound by one: 65 brackets against 64 levels, and 262144
  // times "0," with a last 0 after them, which makes 262145 numbers.
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  // The text is an owned string because most cases build theirs on the spot; the name and error
  // are literals.
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"a stress's summary", R"({"version": 1, "tool": "/bin/zarn"})",
       "a stress's summary, not an interleave summary: the stress's --baseline takes it"},
      {"no kind", R"({"orders": 20})", "bad summary: no 'kind': not an interleave summary"},
      {"another kind", with([](json& d) { d["kind"] = "hunt"; }),
       "bad summary: 'kind' is \"hunt\", not \"interleave\""},
      {"not an object", "[1, 2]", "bad summary: not a JSON object"},
      {"no runs per order", with([](json& d) { d.erase("runs_per_order"); }),
       "bad summary: 'runs_per_order' must be a whole number from 1 to 1000"},
      {"runs per order past the most", with([](json& d) { d["runs_per_order"] = 1001; }),
       "bad summary: 'runs_per_order' must be a whole number from 1 to 1000"},
      {"no result", with([](json& d) { d["results"] = json::array(); }),
       "bad summary: 'results' must be an array of at least one order's outcome"},
      {"an order that does not parse", with([](json& d) { d["results"][3]["order"] = "L:list,L:list"; }),
       "bad summary: 'results[3].order' \"L:list,L:list\": 'L:list' out of place: each path's steps come as list, "
       "open, rename, each once"},
      {"an order that is no text", with([](json& d) { d["results"][0]["order"] = 7; }),
       "bad summary: 'results[0].order' must be an order's text"},
      {"an order cut short", with([](json& d) { d["results"][2]["order"] = "H:list,L:list"; }),
       "bad summary: 'results[2].order' \"H:list,L:list\" is not a whole order: each path's three steps are in every "
       "order run"},
      {"an order twice", with([](json& d) { d["results"][5]["order"] = d["results"][1]["order"]; }),
       "bad summary: 'results[5].order' \"L:list,L:open,H:list,L:rename,H:open,H:rename\" is given twice"},
      {"a class per run too few", with([](json& d) { d["results"][4]["classes"] = {"stream"}; }),
       "bad summary: 'results[4].classes' must hold one class per run (2 by 'runs_per_order')"},
      {"a class no run ends in", with([](json& d) {
         // Two names, as runs_per_order asks for, so that the count passes and the refusal comes
         // from the class itself. The name is a known one, yet no order's run can end in it.
         d["results"][4]["classes"] = {"stream", "interrupted"};
       }),
       "bad summary: 'results[4].classes' holds \"interrupted\", which is no class an order's run ends in"},
      {"a class unknown", with([](json& d) {
         // Again two names, so this is refused for the unknown name and not for the number of
         // classes.
         d["results"][4]["classes"] = {"stream", "twice"};
       }),
       "bad summary: 'results[4].classes' holds \"twice\", which is no class an order's run ends in"},
      // The bounds of every summary file, read by the same reader.
      {"nested too deep", repeated("[", kMaxSummaryDepth + 1) + repeated("]", kMaxSummaryDepth + 1),
       "bad summary: nested deeper than 64 levels"},
      {"too many values", "[" + repeated("0,", kMaxSummaryValues) + "0]", "bad summary: more than 262144 values"},
  };
  for (const Case& c : cases) {
    try {
      interleave_baseline_from_text(c.text);
      // Records the failure without leaving the loop, so the remaining cases are still tried.
      ADD_FAILURE() << c.name << ": read";
    } catch (const std::runtime_error& error) {
      // Compares the whole message, since it is what tells a user which field to look at, down to
      // the index in 'results'.
      EXPECT_STREQ(error.what(), c.error) << c.name;
    }
  }
  // Text that is not JSON at all comes out as the JSON library's own exception, which is not a
  // std::runtime_error. The table's catch would miss it, so it is checked apart.
  EXPECT_THROW(interleave_baseline_from_text("{\"kind\": "), json::parse_error);
}

// The stress's reader says which mode takes an interleave summary.
TEST(InterleaveBaselineReading, TheStressesReaderSendsAnInterleaveSummaryToTheMode) {
  try {
    summary_from_text(interleave_summary_json(check_then_remove(), end_of(2)));
    ADD_FAILURE() << "read";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "bad summary: an interleave summary, not a stress's: --interleave --baseline takes it");
  }
}

TEST(InterleaveReports, CarryTheFixStatedAgainstTheBaseline) {
  const std::vector<InterleaveOrderOutcome> before = check_then_remove();
  // Starts as a copy, so both sides hold the same orders at the same places and differ only in how
  // the runs ended.
  std::vector<InterleaveOrderOutcome> now = before;
  // One run per order now against two before, matched by end_of(1) below. Ending in hook is a
  // pass, so this alone would fix all 12 duplicated orders.
  for (InterleaveOrderOutcome& outcome : now) outcome.classes = {RaceClass::hook};
  // The first order lets L finish before H starts, so it was a stream order. Losing the message
  // there is a new failure, not one of the 12 old ones.
  now[0].classes = {RaceClass::lost};  // passed before
  InterleaveEnd end = end_of(1);
  end.fix = compare_interleavings(before, now);
  // Only a text for the reports to repeat; the test creates no file at this path.
  end.baseline = "runs/before.json";
  end.after_fix = "--interleave --baseline runs/after.json";

  const json summary = json::parse(interleave_summary_json(now, end));
  EXPECT_EQ(summary["after_fix"], "--interleave --baseline runs/after.json");
  const json& baseline = summary["baseline"];
  EXPECT_EQ(baseline["path"], "runs/before.json");
  // One newly failing order is enough for this finding, although all 12 earlier failures are gone.
  EXPECT_EQ(baseline["finding"], "not_fixed");
  EXPECT_EQ(baseline["orders"], 20);
  EXPECT_EQ(baseline["failed_before"], 12);
  EXPECT_EQ(baseline["fixed"].size(), 12u);
  EXPECT_EQ(baseline["still_failing"], json::array());
  EXPECT_EQ(baseline["newly_failing"],
            json::parse(R"([{"order": "L:list,L:open,L:rename,H:list,H:open,H:rename", "before": "stream",
                            "now": "lost"}])"));
  EXPECT_EQ(baseline["statement"], json(end.fix->lines));

  pugi::xml_document junit;
  const std::string xml = interleave_junit(now, end);
  ASSERT_TRUE(junit.load_string(xml.c_str())) << xml;
  // In pugixml a missing child gives a null node whose values read as empty text, so a lost
  // element or property fails the comparisons below instead of crashing.
  const pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  const pugi::xml_node properties = suite.child("properties");
  EXPECT_STREQ(properties.find_child_by_attribute("property", "name", "baseline").attribute("value").value(),
               "runs/before.json");
  EXPECT_STREQ(properties.find_child_by_attribute("property", "name", "baseline_finding").attribute("value").value(),
               "not_fixed");
  EXPECT_STREQ(properties.find_child_by_attribute("property", "name", "after_fix").attribute("value").value(),
               "--interleave --baseline runs/after.json");
  const std::string out = suite.child("system-out").text().get();
  // The run's own summary comes first and the comparison's lines follow it. Comparing the whole
  // text also fixes that order and rules out extra lines.
  EXPECT_EQ(out,
            "12 of 20 orders deliver twice\n"
            "not fixed: 1 order that passed before fails now\n"
            "the 12 orders that delivered twice before deliver exactly once now\n"
            "newly failing:\n"
            "  L:list,L:open,L:rename,H:list,H:open,H:rename: stream before, lost now\n");
}

TEST(InterleaveReports, WithoutABaselineHoldNoComparison) {
  const std::vector<InterleaveOrderOutcome> outcomes = check_then_remove();
  const json summary = json::parse(interleave_summary_json(outcomes, end_of(2)));
  EXPECT_FALSE(summary.contains("baseline"));
  EXPECT_FALSE(summary.contains("after_fix"));
  const std::string xml = interleave_junit(outcomes, end_of(2));
  // Looks for the word anywhere in the XML, which covers both the baseline and baseline_finding
  // properties. It works only while the sample summary and steps do not contain the word
  // themselves.
  EXPECT_EQ(xml.find("baseline"), std::string::npos) << xml;
}

}  // namespace
