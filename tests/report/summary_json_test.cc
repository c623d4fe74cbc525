/*
 * Checks how runs are tallied into a stress's summary, how that summary is written as JSON and
 * read back, and how the summaries of shards are merged. Small builders feed invented results
 * through `add_result`, so that counts, delay buckets and hunt cells agree as they would after a
 * stress. The refusal tests start from such a valid summary or file, change it and expect the
 * exact words of the error: reading throws a `std::runtime_error`, while merging returns its error
 * as text. Each test builds its own summaries, so none depends on another having run.
 */
#include "report/summary_json.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The width is the range divided by ten, cut to whole milliseconds and raised to 1 ms if it falls
// below. For 0..19 ms a tenth is 1.9, which gives 1 ms; for 10..115 ms it is 10.5, which gives 10
// ms. A single delay has a range of zero, and without the lower bound its buckets would have no
// width.
TEST(DelayBucketWidth, IsATenthOfTheRangeAndAtLeastOneMs) {
  struct Case {
    std::chrono::milliseconds min, max, width;
  };
  for (const Case& c : {Case{50ms, 50ms, 1ms}, Case{0ms, 9ms, 1ms}, Case{0ms, 19ms, 1ms}, Case{0ms, 20ms, 2ms},
                        Case{0ms, 100ms, 10ms}, Case{10ms, 115ms, 10ms}, Case{0ms, 60000ms, 6000ms}})
    EXPECT_EQ(delay_bucket_width(c.min, c.max), c.width) << c.min.count() << ".." << c.max.count();
}

struct BucketCase {
  // In milliseconds, fractions kept. Without a value the run has no measured gap and belongs in
  // the bucket without a delay, as does a NaN.
  std::optional<double> gap;
  std::chrono::milliseconds min, max;
  DelayBucket bucket;
};

// googletest finds this by the type's namespace and prints the gap and range when a case fails. It
// has no printer of its own for the struct's fields and would show raw bytes.
void PrintTo(const BucketCase& c, std::ostream* os) {
  *os << (c.gap ? std::to_string(*c.gap) : "no gap") << " in " << c.min.count() << ".." << c.max.count();
}

class DelayBucketOf : public testing::TestWithParam<BucketCase> {};

// The expected bucket is what comes of clamping the gap to the range, then rounding down to a grid
// that starts at the minimum. In 20..70 ms the width is 5 ms, so a gap of 25.0 is one step up and
// gives 25 ms, while 19.0 is first raised to 20 ms. In 0..105 ms a gap of 140.0 becomes 105 ms,
// ten whole steps of 10 ms, and gives 100 ms.
TEST_P(DelayBucketOf, GivesTheLowerEdge) {
  EXPECT_EQ(delay_bucket(GetParam().gap, GetParam().min, GetParam().max), GetParam().bucket);
}

INSTANTIATE_TEST_SUITE_P(SummaryJson, DelayBucketOf,
                         testing::Values(BucketCase{std::nullopt, 0ms, 100ms, std::nullopt},
                                         BucketCase{std::numeric_limits<double>::quiet_NaN(), 0ms, 100ms, std::nullopt},
                                         // One delay: every gap in its bucket.
                                         BucketCase{52.7, 50ms, 50ms, 50ms}, BucketCase{3.0, 50ms, 50ms, 50ms},
                                         // 0..100 in 10 ms steps, each delay with its overhead in its own bucket.
                                         BucketCase{0.0, 0ms, 100ms, 0ms}, BucketCase{9.99, 0ms, 100ms, 0ms},
                                         BucketCase{10.0, 0ms, 100ms, 10ms}, BucketCase{31.4, 0ms, 100ms, 30ms},
                                         BucketCase{100.2, 0ms, 100ms, 100ms}, BucketCase{250.0, 0ms, 100ms, 100ms},
                                         BucketCase{-0.5, 0ms, 100ms, 0ms},
                                         // Not starting at 0, and a range that tenths do not divide.
                                         BucketCase{25.0, 20ms, 70ms, 25ms}, BucketCase{19.0, 20ms, 70ms, 20ms},
                                         BucketCase{104.0, 0ms, 105ms, 100ms}, BucketCase{140.0, 0ms, 105ms, 100ms},
                                         BucketCase{7.5, 0ms, 7ms, 7ms}, BucketCase{6.99, 0ms, 7ms, 6ms}));

// Builds a result whose gap is not stored but is the distance between two steps of its timeline,
// which is how `add_result` gets to see it.
RaceResult result_of(std::uint64_t run, RaceClass verdict, std::optional<double> gap) {
  RaceResult result;
  result.run = run;
  result.verdict = verdict;
  // The starting point of 400 ms cancels out in the subtraction. Without a gap both steps stay
  // unset, and the run lands in the bucket without a delay.
  if (gap) {
    result.timeline.send_exited = 400.0;
    result.timeline.hook_check_started = 400.0 + *gap;
  }
  return result;
}

// The shared starting point, with no runs counted yet. Later expectations are worked out from
// these values: the range 0..100 ms gives 10 ms buckets, the 4 seconds give the races per second,
// and the version, tool and 12 runs appear word for word in the merge errors. A change here must
// be carried through to them.
StressSummary empty_summary() {
  StressSummary summary;
  summary.program_version = "1.4.0";
  summary.tool = "/opt/zarn/bin/zarn";
  summary.runs_requested = 12;
  summary.jobs = 2;
  summary.hook_delay_min = 0ms;
  summary.hook_delay_max = 100ms;
  summary.total_seconds = 4.0;
  return summary;
}

ClassCounts counts(std::initializer_list<std::pair<RaceClass, std::uint64_t>> entries) {
  ClassCounts result;
  // This assigns and does not add, so a class listed twice would keep its last number. Classes
  // left out stay as a fresh `ClassCounts` has them.
  for (const auto& [race_class, count] : entries) result[race_class] = count;
  return result;
}

// Five runs go through `add_result` one by one, which must update the total counts and the delay
// buckets together. The gaps 12.0, 12.5 and 18.0 all round down to 10 ms, so three different
// classes share one bucket.
TEST(AddResult, CountsTheClassInItsBucket) {
  StressSummary summary = empty_summary();
  add_result(summary, result_of(0, RaceClass::stream, 1.5));
  add_result(summary, result_of(1, RaceClass::hook, 12.0));
  add_result(summary, result_of(2, RaceClass::duplicated, 12.5));
  add_result(summary, result_of(3, RaceClass::error, std::nullopt));
  add_result(summary, result_of(4, RaceClass::stream, 18.0));
  EXPECT_EQ(summary.counts,
            counts({{RaceClass::stream, 2}, {RaceClass::hook, 1}, {RaceClass::duplicated, 1}, {RaceClass::error, 1}}));
  // The run without a gap is kept under an empty key instead of being dropped, so the buckets
  // still add up to the total counts. In the map that key sorts before every delay, whereas the
  // written file lists it last, as "none".
  const std::map<DelayBucket, ClassCounts> expected{
      {std::nullopt, counts({{RaceClass::error, 1}})},
      {0ms, counts({{RaceClass::stream, 1}})},
      {10ms, counts({{RaceClass::hook, 1}, {RaceClass::duplicated, 1}, {RaceClass::stream, 1}})}};
  EXPECT_EQ(summary.delay_buckets, expected);
}

TEST(SummaryRates, LeaveInterruptedRunsOut) {
  StressSummary summary = empty_summary();
  // Stream and hook runs pass, 5 + 3 = 8; lost and error runs fail, 1 + 1 = 2; the 2 interrupted
  // ones are neither. That makes 12 runs done but 10 completed.
  summary.counts = counts({{RaceClass::stream, 5},
                           {RaceClass::hook, 3},
                           {RaceClass::lost, 1},
                           {RaceClass::error, 1},
                           {RaceClass::interrupted, 2}});
  const SummaryRates rates = summary_rates(summary);
  EXPECT_EQ(rates.runs_done, 12u);
  EXPECT_EQ(rates.outcomes[RunOutcome::passed], 8u);
  EXPECT_EQ(rates.outcomes[RunOutcome::failed], 2u);
  EXPECT_EQ(rates.outcomes[RunOutcome::not_counted], 2u);
  EXPECT_EQ(rates.completed, 10u);
  EXPECT_EQ(rates.failed, 2u);
  // Both rates divide by the 10 completed runs, but their numerators differ: the failure rate
  // counts the lost run and the error, 2/10, while the violation rate leaves the error out, 1/10.
  // The speed counts every run done, interrupted ones included: 12 runs in 4 seconds are 3 a
  // second.
  EXPECT_DOUBLE_EQ(rates.failure_rate, 0.2);
  EXPECT_DOUBLE_EQ(rates.violation_rate, 0.1);
  EXPECT_DOUBLE_EQ(rates.races_per_second, 3.0);
  // The interval must be taken over the same 2 failures of 10 completed runs as the rate. Exact
  // equality is fair here, since the same function is called with the same numbers.
  const RateInterval interval = clopper_pearson(2, 10);
  EXPECT_EQ(rates.failure_interval.lower, interval.lower);
  EXPECT_EQ(rates.failure_interval.upper, interval.upper);

  // A summary without runs or time must not divide by zero: its rates are 0, and its interval
  // reaches up to 1 because no run has ruled anything out.
  const SummaryRates nothing = summary_rates(StressSummary{});
  EXPECT_EQ(nothing.failure_rate, 0.0);
  EXPECT_EQ(nothing.races_per_second, 0.0);
  EXPECT_EQ(nothing.failure_interval.upper, 1.0);
}

// One run each that streamed, went by the hook, was lost and was interrupted, in the buckets 0,
// 10, 90 and none. The refusal cases below index into this file, so they depend on the number and
// order of its buckets and on its single violation.
StressSummary filled_summary() {
  StressSummary summary = empty_summary();
  add_result(summary, result_of(0, RaceClass::stream, 1.5));
  add_result(summary, result_of(1, RaceClass::hook, 12.0));
  add_result(summary, result_of(2, RaceClass::lost, 95.0));
  add_result(summary, result_of(3, RaceClass::interrupted, std::nullopt));
  return summary;
}

// Pins the file's keys and values, zero counts of every class included. The interrupted run counts
// in `runs_done` and in the 4 runs over 4 seconds, but not in the violation rate, which is 1 lost
// run of 3 completed.
TEST(SummaryFile, HasTheDocumentedLayout) {
  const json expected = json::parse(R"({
    "version": 1,
    "program_version": "1.4.0",
    "tool": "/opt/zarn/bin/zarn",
    "shard": {"index": 0, "total": 1},
    "runs_requested": 12,
    "runs_done": 4,
    "jobs": 2,
    "hook_delay_ms": {"min": 0, "max": 100},
    "perturbations": [],
    "counts": {"stream": 1, "hook": 1, "duplicated": 0, "lost": 1, "crosstalk": 0, "error": 0, "interrupted": 1},
    "delay_buckets": [
      {"bucket": 0, "counts": {"stream": 1, "hook": 0, "duplicated": 0, "lost": 0, "crosstalk": 0, "error": 0, "interrupted": 0}},
      {"bucket": 10, "counts": {"stream": 0, "hook": 1, "duplicated": 0, "lost": 0, "crosstalk": 0, "error": 0, "interrupted": 0}},
      {"bucket": 90, "counts": {"stream": 0, "hook": 0, "duplicated": 0, "lost": 1, "crosstalk": 0, "error": 0, "interrupted": 0}},
      {"bucket": "none", "counts": {"stream": 0, "hook": 0, "duplicated": 0, "lost": 0, "crosstalk": 0, "error": 0, "interrupted": 1}}
    ],
    "exactly_once_violation_rate": 0.3333333333333333,
    "total_seconds": 4.0,
    "races_per_second": 1.0,
    "readings": {"violations": 1, "counts": {"timeline_last_step": 1}}
  })");
  json written = to_json(filled_summary());
  ASSERT_TRUE(written.contains("failure_rate_interval"));
  const json interval = written["failure_rate_interval"];
  // The failure rate and its interval are compared within a tolerance, as the last digits of a
  // computed fraction may differ.
  EXPECT_EQ(interval["confidence"], 0.95);
  EXPECT_NEAR(interval["lower"].get<double>(), clopper_pearson(1, 3).lower, 1e-15);
  EXPECT_NEAR(interval["upper"].get<double>(), clopper_pearson(1, 3).upper, 1e-15);
  EXPECT_NEAR(written["failure_rate"].get<double>(), 1.0 / 3, 1e-15);
  // Once checked, these two are taken out so that the rest can be compared as a whole. A key added
  // to the writer but not to the expected text then shows up in the diff.
  written.erase("failure_rate_interval");
  written.erase("failure_rate");
  EXPECT_EQ(written, expected) << json::diff(written, expected).dump(2);
}

TEST(SummaryFile, WritesTheReproducersCommandsBesideItsNumbers) {
  StressSummary summary = filled_summary();
  const ReproductionCell cell{250us, 500us, Perturbation::hook, 8};
  // The round's first pair is its count, 20 violations in 100 runs, and it is the one that returns
  // as the baseline in the command to run after a fix.
  summary.reproduction = Reproduction{cell, 30s, {{cell, {20, 100}, {12, 55}, {8, 50}, 0, 6}}, std::nullopt, false, 6};
  // The numbers of runs are left to `choose_reproducer`, and the expected commands below read them
  // from its answer, so this test pins the wording and not the statistics. The delays of 250 and
  // 500 microseconds must come out as 0.25 and 0.5 ms.
  summary.reproduction->reproducer = choose_reproducer(summary.reproduction->rounds);
  ASSERT_TRUE(summary.reproduction->reproducer);
  const json written = to_json(summary)["reproduction"]["reproducer"];
  const std::uint64_t runs = summary.reproduction->reproducer->runs;
  EXPECT_EQ(written["command"], fmt::format("stream_hook_race --hook-delay 0.25..0.5ms --perturb hook -j 8 --runs {} "
                                            "--fail-fast",
                                            runs));
  EXPECT_EQ(written["after_fix"], fmt::format("stream_hook_race --hook-delay 0.25..0.5ms --perturb hook -j 8 --runs {} "
                                              "--baseline 20/100",
                                              *summary.reproduction->reproducer->fix_runs));
  EXPECT_EQ(written["hook_delay_ms"], json({{"min", 0.25}, {"max", 0.5}}));
  // Found with a trace: no traced form is offered.
  EXPECT_EQ(written["explain"], nullptr);
  // With the mark set, the traced form is the plain command with the tracing option appended. The
  // flag must also survive the file, which the round trip at the end checks.
  summary.reproduction->reproducer->untraced = true;
  const json untraced = to_json(summary)["reproduction"]["reproducer"];
  EXPECT_EQ(untraced["explain"], written["command"].get<std::string>() + " --explain ptrace");
  EXPECT_EQ(summary_from_json(to_json(summary)), summary);
}

// Writing and reading must be exact inverses for each kind of summary: empty, limited by runs or
// by time, a shard, with and without a reproducer, with a baseline, and without readings.
TEST(SummaryFile, RoundTripsThroughText) {
  StressSummary with_duration = filled_summary();
  // The number of runs has to go before a duration is set, because the reader demands exactly one
  // of the two.
  with_duration.runs_requested.reset();
  with_duration.duration = 90min;
  with_duration.shard_index = 2;
  with_duration.shard_total = 3;
  // Nine decimals show a loss if the writer rounds its seconds.
  with_duration.total_seconds = 5400.123456789;
  // What a stress that found violations adds: the reproduction it raced
  // after them, and its comparison with a baseline.
  StressSummary reproduced = filled_summary();
  reproduced.perturbations = {Perturbation::listener};
  Reproduction reproduction;
  reproduction.start = {0us, 2ms, Perturbation::listener, 32};
  reproduction.budget = 30s;
  reproduction.rounds = {{reproduction.start, {12, 140}, {9, 77}, {3, 70}, 1, 3.25},
                         {{0us, 1ms, Perturbation::listener, 32}, {30, 208}, {20, 110}, {10, 105}, 2, 4.5, true, 3}};
  reproduction.reproducer = choose_reproducer(reproduction.rounds);
  ASSERT_TRUE(reproduction.reproducer);
  reproduction.seconds = 8.125;
  reproduced.reproduction = reproduction;
  // The same two counts, before and now, go into both the record and the comparison, which takes
  // the present one first.
  reproduced.baseline = BaselineComparison{{54, 600}, {1, 4}, compare_with_baseline({1, 4}, {54, 600})};
  StressSummary unreproduced = filled_summary();
  // A reproduction cut short before any round: no rounds, no reproducer, and the interrupted mark
  // set.
  unreproduced.reproduction = Reproduction{reproduction.start, 5s, {}, std::nullopt, true, 0.5};
  // A summary written before the readings has no tally.
  StressSummary unread = filled_summary();
  unread.readings.reset();
  for (const StressSummary& summary :
       {empty_summary(), filled_summary(), with_duration, reproduced, unreproduced, unread}) {
    // Reading the object directly and reading it from dumped text are separate checks. Only the
    // second passes the numbers through their printed form and lets the parser choose the number
    // types, as happens with a real file.
    EXPECT_EQ(summary_from_json(to_json(summary)), summary);
    EXPECT_EQ(summary_from_json(json::parse(to_json(summary).dump())), summary);
  }
}

// One way to spoil a valid file. `spoil` edits the parsed document in place, and `error` is the
// whole message expected, not a part of it.
struct BadFileCase {
  const char* name;
  std::function<void(json&)> spoil;
  const char* error;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadSummaryFile : public testing::TestWithParam<BadFileCase> {};

// Each case starts from a fresh, valid file, so the message expected can come only from what
// `spoil` changed.
TEST_P(BadSummaryFile, IsRefusedWithAClearMessage) {
  // The detour through text gives the document the number types a parsed file has.
  json file = json::parse(to_json(filled_summary()).dump());
  GetParam().spoil(file);
  // Only a `std::runtime_error` is caught. The JSON library's own exceptions do not derive from
  // it, so one that escapes the reader fails the test instead of passing for a worded refusal.
  try {
    summary_from_json(file);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), GetParam().error);
  }
}

// Several cases keep every value well formed and break only the agreement between fields. With
// width 10 the edge 15 is off the grid; raising the first bucket's stream count to 2 leaves the
// total counts behind; a second reading beside the existing one makes 2 for 1 violation; and 2
// violations read exceed the single lost run counted. Bucket index 3 is the "none" entry, the last
// of the four.
INSTANTIATE_TEST_SUITE_P(
    SummaryJson, BadSummaryFile,
    testing::Values(
        BadFileCase{"not_an_object", [](json& f) { f = json::array(); }, "bad summary: not a JSON object"},
        BadFileCase{"no_version", [](json& f) { f.erase("version"); }, "bad summary: 'version' is missing"},
        BadFileCase{"later_version", [](json& f) { f["version"] = 2; },
                    "bad summary: version 2 is not supported (this program reads version 1)"},
        BadFileCase{"tool_not_text", [](json& f) { f["tool"] = 3; }, "bad summary: 'tool' must be a string"},
        BadFileCase{"shard_total_zero", [](json& f) { f["shard"]["total"] = 0; },
                    "bad summary: 'shard.total' must be a whole number of at least 1"},
        BadFileCase{"shard_index_too_high", [](json& f) { f["shard"]["index"] = 1; },
                    "bad summary: shard index 1 is not below the shard total 1"},
        BadFileCase{"runs_and_duration", [](json& f) { f["duration_ms"] = 1000; },
                    "bad summary: exactly one of 'runs_requested' and 'duration_ms' must be given"},
        BadFileCase{"neither_runs_nor_duration", [](json& f) { f.erase("runs_requested"); },
                    "bad summary: exactly one of 'runs_requested' and 'duration_ms' must be given, or 'hunt'"},
        BadFileCase{"negative_jobs", [](json& f) { f["jobs"] = -1; },
                    "bad summary: 'jobs' must be a whole number of at least 1"},
        BadFileCase{"fractional_count", [](json& f) { f["counts"]["lost"] = 1.5; },
                    "bad summary: 'counts.lost' must be a whole number"},
        BadFileCase{"class_missing", [](json& f) { f["counts"].erase("crosstalk"); },
                    "bad summary: 'counts.crosstalk' is missing"},
        BadFileCase{"unknown_class", [](json& f) { f["counts"]["flaky"] = 0; },
                    "bad summary: 'counts.flaky' is not a class"},
        BadFileCase{"runs_done_disagrees", [](json& f) { f["runs_done"] = 5; },
                    "bad summary: 'runs_done' is 5 but the counts add up to 4"},
        BadFileCase{"unknown_perturbation",
                    [](json& f) {
                      // Two plain strings in braces become a JSON array. The first is valid, so
                      // the reader must check past it to the second.
                      f["perturbations"] = {"listener", "both"};
                    },
                    "bad summary: perturbation \"both\" is not none, listener or hook"},
        BadFileCase{"reproduction_round_with_more_violations_than_runs",
                    [](json& f) {
                      // The round is the cell's own keys plus a count, 5 violations in 4 runs. The
                      // cell itself is valid, so the refusal must come from the count.
                      json cell = {{"hook_delay_ms", {{"min", 0}, {"max", 2}}}, {"perturbation", "none"}, {"jobs", 4}};
                      json round = cell;
                      round["count"] = {{"violations", 5}, {"runs", 4}};
                      f["reproduction"] = {{"budget_ms", 30000},   {"start", cell}, {"rounds", {round}},
                                           {"interrupted", false}, {"seconds", 1},  {"reproducer", nullptr}};
                    },
                    "bad summary: 'reproduction.rounds[].count' has more violations than runs"},
        BadFileCase{"reproduction_without_its_start",
                    [](json& f) {
                      // Everything but the start is there, and the list of rounds is empty, so no
                      // round can be refused first.
                      f["reproduction"] = {{"budget_ms", 30000},
                                           {"rounds", json::array()},
                                           {"interrupted", false},
                                           {"seconds", 1},
                                           {"reproducer", nullptr}};
                    },
                    "bad summary: 'reproduction.start' is missing"},
        BadFileCase{"baseline_finding_unknown",
                    [](json& f) {
                      // The counts are possible ones and the other keys are filled in; the
                      // finding's name is the one thing the reader does not know.
                      f["baseline"] = {{"before", {{"violations", 1}, {"runs", 2}}},
                                       {"now", {{"violations", 0}, {"runs", 2}}},
                                       {"finding", "better"},
                                       {"p", 0.5},
                                       {"statement", "x"}};
                    },
                    "bad summary: 'baseline.finding' is not fixed, lower, not_shown or cannot_conclude"},
        BadFileCase{"delay_range_reversed", [](json& f) { f["hook_delay_ms"]["min"] = 200; },
                    "bad summary: 'hook_delay_ms.min' is above 'hook_delay_ms.max'"},
        BadFileCase{"bucket_off_the_grid", [](json& f) { f["delay_buckets"][1]["bucket"] = 15; },
                    "bad summary: 15 ms is not a delay bucket of the range 0..100 ms"},
        BadFileCase{"bucket_of_another_name", [](json& f) { f["delay_buckets"][3]["bucket"] = "other"; },
                    "bad summary: delay bucket \"other\" is neither a number nor \"none\""},
        BadFileCase{"bucket_twice", [](json& f) { f["delay_buckets"].push_back(f["delay_buckets"][0]); },
                    "bad summary: delay bucket 0 appears twice"},
        BadFileCase{"buckets_disagree", [](json& f) { f["delay_buckets"][0]["counts"]["stream"] = 2; },
                    "bad summary: the delay buckets do not add up to the counts"},
        BadFileCase{"negative_seconds", [](json& f) { f["total_seconds"] = -1.0; },
                    "bad summary: 'total_seconds' must be a number of at least 0"},
        BadFileCase{"unknown_reading", [](json& f) { f["readings"]["counts"]["guessed"] = 0; },
                    "bad summary: 'readings.counts.guessed' is not a reading"},
        BadFileCase{"readings_short_of_their_violations", [](json& f) { f["readings"]["counts"] = json::object(); },
                    "bad summary: 'readings.counts' do not add up to 'readings.violations'"},
        BadFileCase{"readings_past_their_violations", [](json& f) { f["readings"]["counts"]["timeline_lost"] = 1; },
                    "bad summary: 'readings.counts' add up to more than 'readings.violations'"},
        BadFileCase{"more_violations_read_than_counted", [](json& f) { f["readings"]["violations"] = 2; },
                    "bad summary: 'readings.violations' must be a whole number of at most 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same stress, raced whole and in shards.
std::vector<RaceResult> stress_results() {
  std::vector<RaceResult> results;
  // Each result is built from its run number and a fixed range, so a run is the same whether its
  // shard or the whole stress is asked for it. Twelve runs go once round the classes and start
  // again, and runs 4 and 9 have no gap, which puts entries in the bucket without a delay as well.
  for (std::uint64_t run = 0; run < 12; ++run) {
    const std::optional<double> gap =
        run % 5 == 4 ? std::nullopt : std::optional<double>(hook_delay_for_run(run, 0ms, 100ms).count() + 1.3);
    results.push_back(result_of(run, kRaceClasses[run % kClassCount], gap));
  }
  return results;
}

// Sifts the one list of results by `run_in_shard`, so the shards of one total share out the same
// 12 runs between them. Index 0 of total 1 is the whole stress.
StressSummary shard_summary(std::uint64_t index, std::uint64_t total, double seconds) {
  StressSummary summary = empty_summary();
  summary.shard_index = index;
  summary.shard_total = total;
  summary.total_seconds = seconds;
  for (const RaceResult& result : stress_results())
    if (run_in_shard(result.run, total, index)) add_result(summary, result);
  return summary;
}

TEST(MergeSummaries, OfAllShardsIsTheWholeStress) {
  // The shards are given out of order, 1 before 0, and the result must not show it.
  const MergeResult merged = merge_summaries({shard_summary(1, 2, 3.0), shard_summary(0, 2, 5.0)});
  ASSERT_EQ(merged.error, "");
  // The expected summary is tallied directly from all 12 runs, which makes this a check that
  // adding up shards equals counting once. Time is the exception: shards run side by side, so the
  // total is the longer of 3 and 5 seconds, while the sum of 8 is kept apart.
  StressSummary whole = shard_summary(0, 1, 5.0);
  whole.jobs = 4;  // Two shards of two jobs each.
  // The longest shard's time, and what the shards' times add up to.
  whole.merged_shards = 2;
  whole.shards_seconds = 8.0;
  EXPECT_EQ(merged.summary, whole);
  EXPECT_EQ(to_json(merged.summary), to_json(whole));
}

// A shard written before the readings adds its counts but no readings: the
// merged tally says how many violations it read.
TEST(MergeSummaries, AddTheReadingsOfTheShardsThatHaveThem) {
  StressSummary older = shard_summary(0, 2, 5.0);
  older.readings.reset();
  const StressSummary newer = shard_summary(1, 2, 3.0);
  ASSERT_TRUE(newer.readings.has_value());
  const MergeResult merged = merge_summaries({older, newer});
  ASSERT_EQ(merged.error, "");
  // The counts cover both shards although the readings cover only the newer one, so the two need
  // not agree on the number of violations after such a merge.
  EXPECT_EQ(merged.summary.counts, shard_summary(0, 1, 5.0).counts);
  EXPECT_EQ(merged.summary.readings, newer.readings);
  older.readings.reset();
  // With no readings in either shard the merged summary has none at all, which differs from a
  // tally of zero.
  StressSummary also_older = newer;
  also_older.readings.reset();
  EXPECT_FALSE(merge_summaries({older, also_older}).summary.readings.has_value());
}

// A single whole summary passes through unchanged; it does not gain the shard count and summed
// time that a real merge adds.
TEST(MergeSummaries, OfOneUnshardedSummaryIsItself) {
  const MergeResult merged = merge_summaries({filled_summary()});
  ASSERT_EQ(merged.error, "");
  EXPECT_EQ(merged.summary, filled_summary());
}

// A reproduction was raced by one process after its own runs: it is not
// the merged stress's, unless that stress is the one file.
TEST(MergeSummaries, KeepAReproductionOnlyOfASingleFile) {
  const ReproductionCell cell{0us, 2ms, Perturbation::none, 2};
  const Reproduction reproduction{cell, 30s, {{cell, {3, 10}, {2, 6}, {1, 5}, 0, 2}}, std::nullopt, false, 2};
  StressSummary one = filled_summary();
  one.reproduction = reproduction;
  EXPECT_EQ(merge_summaries({one}).summary.reproduction, reproduction);
  // Just one of the two shards carries a reproduction. The merge still succeeds and drops it, and
  // does not treat the difference as a reason to refuse.
  std::vector<StressSummary> shards{shard_summary(0, 2, 1.0), shard_summary(1, 2, 1.0)};
  shards[0].reproduction = reproduction;
  const MergeResult merged = merge_summaries(shards);
  ASSERT_EQ(merged.error, "");
  EXPECT_FALSE(merged.summary.reproduction);
}

// The number of jobs may differ between machines, so it is added up, 2 + 8 = 10, and not compared
// like the version or the tool.
TEST(MergeSummaries, AllowsDifferentJobs) {
  StressSummary other = shard_summary(1, 2, 1.0);
  other.jobs = 8;
  const MergeResult merged = merge_summaries({shard_summary(0, 2, 1.0), other});
  ASSERT_EQ(merged.error, "");
  EXPECT_EQ(merged.summary.jobs, 10u);
}

// The summaries come from a function, so they are built when the test asks for them and not when
// the cases are listed.
struct MergeRefusal {
  const char* name;
  std::function<std::vector<StressSummary>()> summaries;
  const char* error;
};

void PrintTo(const MergeRefusal& c, std::ostream* os) { *os << c.name; }

class RefuseMerge : public testing::TestWithParam<MergeRefusal> {};

TEST_P(RefuseMerge, SaysWhy) { EXPECT_EQ(merge_summaries(GetParam().summaries()).error, GetParam().error); }

// Shard 1 of 2 changed by `change`, beside an untouched shard 0.
std::vector<StressSummary> two_shards(const std::function<void(StressSummary&)>& change) {
  // The untouched shard 0 comes first in the list, which is why the errors name it and its value
  // before the changed one.
  StressSummary second = shard_summary(1, 2, 1.0);
  change(second);
  return {shard_summary(0, 2, 1.0), second};
}

// The errors name the shards by their own index and quote both values. Completeness is checked
// even for a single file: shard 2 of 5 alone is refused, unlike an unsharded summary. A long list
// of missing shards stops after twenty numbers, so shard 0 of 100 names 1 to 20 and then puts dots
// for the rest.
INSTANTIATE_TEST_SUITE_P(
    SummaryJson, RefuseMerge,
    testing::Values(
        MergeRefusal{"nothing", [] { return std::vector<StressSummary>{}; }, "cannot merge: no summaries"},
        MergeRefusal{"program_version",
                     [] { return two_shards([](StressSummary& s) { s.program_version = "1.5.0"; }); },
                     "cannot merge: shard 0 and shard 1 differ in program version ('1.4.0' and '1.5.0')"},
        MergeRefusal{"tool", [] { return two_shards([](StressSummary& s) { s.tool = "/usr/bin/zarn"; }); },
                     "cannot merge: shard 0 and shard 1 differ in tool ('/opt/zarn/bin/zarn' and '/usr/bin/zarn')"},
        MergeRefusal{"runs", [] { return two_shards([](StressSummary& s) { s.runs_requested = 13; }); },
                     "cannot merge: shard 0 and shard 1 differ in runs or duration ('12 runs' and '13 runs')"},
        MergeRefusal{"runs_against_duration",
                     [] {
                       // Both limits are changed together so that the shard stays a valid one. The
                       // 60 seconds are shown as 60000 ms beside the other's runs.
                       return two_shards([](StressSummary& s) {
                         s.runs_requested.reset();
                         s.duration = 60s;
                       });
                     },
                     "cannot merge: shard 0 and shard 1 differ in runs or duration ('12 runs' and '60000 ms')"},
        MergeRefusal{"hook_delay", [] { return two_shards([](StressSummary& s) { s.hook_delay_max = 50ms; }); },
                     "cannot merge: shard 0 and shard 1 differ in hook delay ('0..100' and '0..50')"},
        MergeRefusal{"perturbations",
                     [] {
                       return two_shards([](StressSummary& s) {
                         s.perturbations = {Perturbation::none, Perturbation::hook};
                       });
                     },
                     "cannot merge: shard 0 and shard 1 differ in perturbations ('' and 'none,hook')"},
        MergeRefusal{"shard_total",
                     [] {
                       // The shard is now the last of 3 and is named as shard 2 in the error, so
                       // the differing total is reported and not a missing shard.
                       return two_shards([](StressSummary& s) {
                         s.shard_total = 3;
                         s.shard_index = 2;
                       });
                     },
                     "cannot merge: shard 0 and shard 2 differ in shard total ('2' and '3')"},
        MergeRefusal{"shard_twice",
                     [] {
                       // Shards 0 and 2 are missing here too, but the repeated one is what gets
                       // reported.
                       return std::vector<StressSummary>{shard_summary(1, 3, 1.0), shard_summary(1, 3, 1.0)};
                     },
                     "cannot merge: shard 1 of 3 is given twice"},
        MergeRefusal{"one_missing",
                     [] {
                       return std::vector<StressSummary>{shard_summary(0, 3, 1.0), shard_summary(2, 3, 1.0)};
                     },
                     "cannot merge: shard 1 of 3 missing"},
        MergeRefusal{"several_missing", [] { return std::vector<StressSummary>{shard_summary(2, 5, 1.0)}; },
                     "cannot merge: shards 0, 1, 3, 4 of 5 missing"},
        MergeRefusal{"many_missing", [] { return std::vector<StressSummary>{shard_summary(0, 100, 1.0)}; },
                     "cannot merge: shards 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, "
                     "20, ... of 100 missing"}),
    [](const auto& info) { return std::string(info.param.name); });

// If an end of the range is not a whole millisecond, the tenth is kept in microseconds: 750 us to
// 20 ms spans 19250 us and gives 1925 us. The lower bound of 1 ms still holds, as for 5500 us,
// whose tenth would be 550 us.
TEST(DelayBucketWidth, IsWholeMicrosecondsForAFractionalRange) {
  EXPECT_EQ(delay_bucket_width(0us, 12500us), 1250us);
  EXPECT_EQ(delay_bucket_width(750us, 20ms), 1925us);
  EXPECT_EQ(delay_bucket_width(0us, 5500us), 1ms);
  // Whole milliseconds keep whole-millisecond buckets.
  EXPECT_EQ(delay_bucket_width(0ms, 105ms), 10ms);
  // 3.2 ms is 2.56 widths of 1250 us, so two whole widths give the lower edge of 2500 us.
  EXPECT_EQ(delay_bucket(std::optional<double>(3.2), 0us, 12500us), DelayBucket(2500us));
}

/// A hunt's summary over 0..12.5 ms in 5 bins, its runs in several cells.
StressSummary hunt_summary(std::optional<std::uint64_t> seed = 77) {
  StressSummary summary = empty_summary();
  summary.hook_delay_min = 0us;
  summary.hook_delay_max = 12500us;
  // The map must be in place before the first result is added, since `add_result` counts a run's
  // cell as it goes. Five bins over 12.5 ms are 2.5 ms wide.
  summary.hunt = HuntMap{seed, 5, {}};
  auto add = [&](std::uint64_t run, RaceClass verdict, std::chrono::microseconds delay, Perturbation perturbation) {
    // Every run has the same gap of 1.0 ms, so they share one delay bucket. The hunt's cells must
    // therefore come from the planned delay and not from the measured one.
    RaceResult result = result_of(run, verdict, 1.0);
    result.hook_delay = delay;
    result.perturbation = perturbation;
    add_result(summary, result);
  };
  add(0, RaceClass::stream, 1200us, Perturbation::none);
  add(1, RaceClass::duplicated, 2600us, Perturbation::listener);
  // The largest delay lies on the end of the range, where plain division gives bin 5. It belongs
  // to the last bin, 4.
  add(2, RaceClass::hook, 12500us, Perturbation::hook);
  // Exactly on the edge between two bins: 2500 us opens bin 1 and does not close bin 0.
  add(3, RaceClass::hook, 2500us, Perturbation::listener);
  return summary;
}

// Runs 1 and 3 share the listener's bin 1 with delays of 2600 and 2500 us, though their classes
// differ. Cells without a run are not in the map.
TEST(HuntSummary, CountsEachRunInTheCellOfItsPerturbationAndDelayBin) {
  const StressSummary summary = hunt_summary();
  const std::map<std::pair<Perturbation, std::size_t>, ClassCounts> expected{
      {{Perturbation::none, 0}, counts({{RaceClass::stream, 1}})},
      {{Perturbation::listener, 1}, counts({{RaceClass::duplicated, 1}, {RaceClass::hook, 1}})},
      {{Perturbation::hook, 4}, counts({{RaceClass::hook, 1}})}};
  EXPECT_EQ(summary.hunt->cells, expected);
}

TEST(HuntSummary, RoundTripsWithFractionalDelays) {
  const StressSummary summary = hunt_summary();
  const json written = to_json(summary);
  EXPECT_EQ(written["hook_delay_ms"]["max"], 12.5);
  EXPECT_EQ(written["hunt"]["seed"], 77);
  EXPECT_EQ(summary_from_json(json::parse(written.dump())), summary);
  // A hunt without a seed must come back without one, and not with a seed of zero.
  EXPECT_EQ(summary_from_json(json::parse(to_json(hunt_summary(std::nullopt)).dump())), hunt_summary(std::nullopt));
  // A bare hunt ran until its first violation: neither runs nor a duration.
  StressSummary bare = hunt_summary();
  // With both limits gone the file must leave both keys out; the presence of the hunt is what lets
  // the reader accept that, where a plain stress would be refused.
  bare.runs_requested.reset();
  bare.duration.reset();
  const json bare_file = json::parse(to_json(bare).dump());
  EXPECT_FALSE(bare_file.contains("runs_requested") || bare_file.contains("duration_ms")) << bare_file.dump();
  EXPECT_EQ(summary_from_json(bare_file), bare);
}

// Like `BadFileCase`, for files that hold a hunt. The name is added to each failure, as these
// cases run in a loop inside one test.
struct BadHuntCase {
  const char* name;
  std::function<void(json&)> spoil;
  const char* error;
};

/// `written`, spoilt as the case says, is refused with its words.
void expect_refused(const json& written, const BadHuntCase& c) {
  json file = json::parse(written.dump());
  c.spoil(file);
  try {
    summary_from_json(file);
    ADD_FAILURE() << c.name << ": accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), c.error) << c.name;
  }
}

// Cell 0 is the one of no perturbation in bin 0, and the refusals rely on that order. Five bins
// make 4 the highest index. Removing a cell leaves 3 runs in the map against 4 in the counts, so
// the map is held to the totals just as the delay buckets are.
TEST(HuntSummary, AFileWhoseMapDisagreesIsRefused) {
  for (const BadHuntCase& c : std::vector<BadHuntCase>{
           {"cells_short", [](json& f) { f["hunt"]["cells"].erase(0); },
            "bad summary: the hunt's cells do not add up to the counts"},
           {"bin_past_the_last", [](json& f) { f["hunt"]["cells"][0]["bin"] = 5; },
            "bad summary: 'hunt.cells[].bin' must be a whole number of at most 4"},
           {"unknown_perturbation", [](json& f) { f["hunt"]["cells"][0]["perturbation"] = "both"; },
            "bad summary: perturbation \"both\" is not none, listener or hook"},
           {"cell_twice", [](json& f) { f["hunt"]["cells"].push_back(f["hunt"]["cells"][0]); },
            "bad summary: the hunt's cell \"none\" bin 0 appears twice"},
           {"no_bins", [](json& f) { f["hunt"]["bins"] = 0; },
            "bad summary: 'hunt.bins' must be a whole number of at least 1 of at most 1000"},
           {"delay_past_the_limit", [](json& f) { f["hook_delay_ms"]["max"] = 60000.5; },
            "bad summary: 'hook_delay_ms.max' must be a number of milliseconds from 0 to 60000"},
       }) {
    expect_refused(to_json(hunt_summary()), c);
  }
}

TEST(HuntSummary, MergedShardsAddTheirMapsAndKeepOnlyASeedTheyShare) {
  StressSummary first = hunt_summary(5);
  first.shard_total = 2;
  StressSummary second = hunt_summary(6);
  second.shard_total = 2;
  second.shard_index = 1;
  MergeResult merged = merge_summaries({first, second});
  ASSERT_EQ(merged.error, "");
  ASSERT_TRUE(merged.summary.hunt);
  // Seeds 5 and 6 differ, which is no reason to refuse the merge, but neither speaks for the
  // whole, so the merged hunt has none.
  EXPECT_EQ(merged.summary.hunt->seed, std::nullopt);
  // Each shard has one duplicated run in this cell: cells with the same key are added up, not
  // replaced.
  EXPECT_EQ(merged.summary.hunt->cells.at({Perturbation::listener, 1})[RaceClass::duplicated], 2u);

  // The cells are cleared because they were counted on the grid of 5 bins. Maps on different grids
  // cannot be added cell by cell, so the merge refuses them.
  second.hunt->bins = 10;
  second.hunt->cells.clear();
  EXPECT_EQ(merge_summaries({first, second}).error,
            "cannot merge: shard 0 and shard 1 differ in hunt bins ('5' and '10')");
  // Without its map the second summary counts as a plain stress, and the difference in mode is
  // reported.
  second.hunt.reset();
  EXPECT_EQ(merge_summaries({first, second}).error,
            "cannot merge: shard 0 and shard 1 differ in mode ('hunt' and 'stress')");
}

}  // namespace

namespace {

TEST(HuntSummary, MergedShardsThatShareASeedKeepIt) {
  StressSummary first = hunt_summary(5);
  first.shard_total = 2;
  StressSummary second = hunt_summary(5);
  second.shard_total = 2;
  second.shard_index = 1;
  const MergeResult merged = merge_summaries({first, second});
  ASSERT_EQ(merged.error, "");
  ASSERT_TRUE(merged.summary.hunt);
  EXPECT_EQ(merged.summary.hunt->seed, std::optional<std::uint64_t>(5));
}

/// The largest summary a stress writes: a hunt of the most bins over the
/// widest range, every class in every cell of every perturbation.
StressSummary widest_hunt() {
  StressSummary summary = empty_summary();
  summary.hook_delay_min = 0us;
  summary.hook_delay_max = std::chrono::microseconds(kMaxHookDelay);
  // The seed of 2 to the power of 60 takes 19 digits, which adds to the size being measured.
  summary.hunt = HuntMap{std::uint64_t{1} << 60, kMaxHuntBins, {}};
  const DelayBins bins = hunt_bins(summary);
  std::uint64_t run = 0;
  // Each combination gets exactly one run. With three perturbations, 1000 bins and seven classes
  // that is 21000 runs in 3000 cells, none of them empty.
  for (Perturbation perturbation : kPerturbations)
    for (std::size_t bin = 0; bin < bins.count; ++bin)
      for (RaceClass race_class : kRaceClasses) {
        // The gap is the bin's lower edge in milliseconds. The cast comes before the division so
        // that part of a millisecond is not cut off.
        RaceResult result = result_of(run++, race_class, static_cast<double>(bin_lower(bins, bin).count()) / 1000);
        result.hook_delay = bin_lower(bins, bin);
        result.perturbation = perturbation;
        add_result(summary, result);
      }
  return summary;
}

// Ties the reader's limits to the writer's output: the largest summary must take less than a
// quarter of the bytes allowed and must also pass the limits on depth and number of values, or a
// stress could write a file that cannot be read back.
TEST(SummaryText, ReadsBackWhatAStressWrites) {
  const StressSummary widest = widest_hunt();
  for (const StressSummary& summary : {filled_summary(), widest}) {
    const std::string text = to_json(summary).dump(2) + "\n";
    EXPECT_LT(text.size(), kMaxSummaryBytes / 4);
    EXPECT_EQ(summary_from_text(text), summary);
  }
}

// Refused while the parser reaches the limit, so that what lies beyond it
// never takes memory.
TEST(SummaryText, RefusesDeepNestingAndTooManyValues) {
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  // Writes an array of `count` zeros, for example [0,0,0] for 3. The count must be at least 1,
  // since `count - 1` would wrap around at 0.
  const auto numbers = [&](std::size_t count) { return "[" + repeated("0,", count - 1) + "0]"; };
  const auto depth = static_cast<std::size_t>(kMaxSummaryDepth);
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Each limit is tried from both sides. Text at the limit gets through the parser and is refused
  // only for not being an object; one step more gives the limit's own message. The array counts
  // with its numbers, so 262143 zeros make 262144 values and are just allowed. The endless opening
  // is 8 MiB of brackets never closed, and the depth error, not a syntax error, shows that parsing
  // stopped early.
  const Case cases[] = {
      {"arrays at the limit", repeated("[", depth) + repeated("]", depth), "bad summary: not a JSON object"},
      {"arrays past it", repeated("[", depth + 1) + repeated("]", depth + 1),
       "bad summary: nested deeper than 64 levels"},
      {"objects past it", repeated(R"({"a":)", depth + 1) + "1" + repeated("}", depth + 1),
       "bad summary: nested deeper than 64 levels"},
      {"an endless opening", repeated("[", std::size_t{8} << 20), "bad summary: nested deeper than 64 levels"},
      // The array itself is a value too.
      {"values at the limit", numbers(kMaxSummaryValues - 1), "bad summary: not a JSON object"},
      {"values past it", numbers(kMaxSummaryValues), "bad summary: more than 262144 values"},
  };
  for (const Case& c : cases) {
    try {
      summary_from_text(c.text);
      ADD_FAILURE() << c.name << ": read";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.error) << c.name;
    }
  }
}

}  // namespace

namespace {

/// A hunt whose governor kept 32 in flight, 64 having made the tool 9 times slower.
StressSummary governed_hunt() {
  StressSummary summary = hunt_summary();
  summary.kept = KeptInFlight{32, GovernorFinding{GovernorLimit::slow_tool, 64, 9.25, 64}};
  return summary;
}

// The finding's figures are written only where something held the races back. With an empty
// finding the limit is "none", and the keys for where it struck, its measure and its runs are left
// out.
TEST(HuntSummary, KeepsTheRacesInFlightItsGovernorKeptAndWhy) {
  const StressSummary summary = governed_hunt();
  const json written = json::parse(to_json(summary).dump());
  EXPECT_EQ(written["hunt"]["kept"],
            json::parse(R"({"in_flight": 32, "limit": "slow_tool", "at": 64, "measure": 9.25, "runs": 64})"));
  EXPECT_EQ(summary_from_json(written), summary);
  StressSummary unheld = hunt_summary();
  unheld.kept = KeptInFlight{16, {}};
  const json unheld_file = json::parse(to_json(unheld).dump());
  EXPECT_EQ(unheld_file["hunt"]["kept"], json::parse(R"({"in_flight": 16, "limit": "none"})"));
  EXPECT_EQ(summary_from_json(unheld_file), unheld);
  // An older summary has none, and reads as it did.
  EXPECT_FALSE(json::parse(to_json(hunt_summary()).dump())["hunt"].contains("kept"));
}

// The limit's name, the number in flight and the measure are each checked by their own rule, so
// each case spoils one of them in an otherwise readable record.
TEST(HuntSummary, AKeptFigureItCannotReadIsRefused) {
  for (const BadHuntCase& c : std::vector<BadHuntCase>{
           {"unknown_limit", [](json& f) { f["hunt"]["kept"]["limit"] = "tired"; },
            "bad summary: 'hunt.kept.limit' must name what held the races in flight"},
           {"none_in_flight", [](json& f) { f["hunt"]["kept"]["in_flight"] = 0; },
            "bad summary: 'hunt.kept.in_flight' must be a whole number of at least 1 of at most 2048"},
           {"measure_not_a_number", [](json& f) { f["hunt"]["kept"]["measure"] = "9x"; },
            "bad summary: 'hunt.kept.measure' must be a finite number"},
       }) {
    expect_refused(to_json(governed_hunt()), c);
  }
}

// Each shard kept its own number in flight: the merge keeps none of them.
TEST(HuntSummary, MergedShardsKeepNoNumberInFlight) {
  StressSummary first = governed_hunt();
  first.shard_total = 2;
  StressSummary second = governed_hunt();
  second.shard_total = 2;
  second.shard_index = 1;
  MergeResult merged = merge_summaries({first, second});
  ASSERT_EQ(merged.error, "");
  EXPECT_FALSE(merged.summary.kept);
  // A single file is not a merge of several governors, so its number is kept with its reason.
  EXPECT_EQ(merge_summaries({governed_hunt()}).summary.kept, governed_hunt().kept);
}

}  // namespace

namespace {

TEST(SummaryFile, SaysWhichRecorderTracedItsRuns) {
  StressSummary summary = hunt_summary();
  // Set on a hunt here, but written at the top level of the file and not inside the hunt.
  summary.file_trace = "fanotify";
  const json written = json::parse(to_json(summary).dump());
  EXPECT_EQ(written["file_trace"], "fanotify");
  EXPECT_EQ(summary_from_json(written), summary);
  // An older summary does not say, and reads as one that did not.
  EXPECT_FALSE(json::parse(to_json(hunt_summary()).dump()).contains("file_trace"));
  // A recorder's name outside the three known ones is refused, not kept as free text.
  json other = written;
  other["file_trace"] = "strace";
  try {
    summary_from_json(other);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "bad summary: 'file_trace' must be \"fanotify\", \"ptrace\" or \"off\"");
  }
  // Shards traced by different recorders are not one stress.
  StressSummary first = summary;
  first.shard_total = 2;
  StressSummary second = hunt_summary();
  second.file_trace = "off";
  second.shard_total = 2;
  second.shard_index = 1;
  EXPECT_EQ(merge_summaries({first, second}).error,
            "cannot merge: shard 0 and shard 1 differ in file trace ('fanotify' and 'off')");
  second.file_trace = "ptrace";
  EXPECT_EQ(merge_summaries({first, second}).error,
            "cannot merge: shard 0 and shard 1 differ in file trace ('fanotify' and 'ptrace')");
  // A summary traced by ptrace reads back as written.
  StressSummary traced = summary;
  traced.file_trace = "ptrace";
  EXPECT_EQ(summary_from_json(to_json(traced)), traced);
}

}  // namespace
