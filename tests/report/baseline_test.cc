// Which baseline a summary offers a comparison after a fix: the counts it
// measured at the same settings, or why it cannot serve.
#include "report/baseline.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/reproduction.h"
#include "model/stress_summary.h"
#include "sample_summaries.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Runs tables of cases against baseline_from_summary, which returns a violation count or throws a
// runtime_error whose text is the refusal. A case pairs a summary builder with the settings asked
// for and one of two outcomes: a count, or the exact message. The local builders start from a
// shared summary and change a few fields, so a refusal can be traced to the field that differs.
// One table covers plain, reproduction and hunt summaries, the other the recorder. Both go through
// expect_baseline, whose checks are non-fatal, so a failing case does not hide the later ones.
struct BaselineCase {
  const char* name;
  std::function<StressSummary()> summary;
  BaselineSettings settings;
  // Empty means the case must be refused, and then error holds the whole message. Where a count is
  // expected, error is "" and is not compared.
  std::optional<ViolationCount> expected;
  const char* error;
};

/// The case's summary gives its counts, or is refused with its words.
void expect_baseline(const BaselineCase& c) {
  // The summary is built inside the try too, so a runtime_error thrown by a builder is taken for a
  // refusal and has to match the expected words.
  try {
    const ViolationCount count = baseline_from_summary(c.summary(), c.settings);
    // A filled optional never equals an empty one, so a count returned where a refusal was
    // expected fails here.
    EXPECT_EQ(std::optional(count), c.expected) << c.name;
  } catch (const std::runtime_error& error) {
    EXPECT_FALSE(c.expected) << c.name << ": " << error.what();
    EXPECT_STREQ(error.what(), c.error) << c.name;
  }
}

StressSummary plain_summary() {
  StressSummary summary;
  summary.hook_delay_min = 0us;
  summary.hook_delay_max = 2ms;
  summary.jobs = 32;
  summary.perturbations = {Perturbation::listener};
  // The 500 streamed and 54 duplicated runs make the expected 54 in 554. Counting the 5 errors and
  // interrupted runs as well would give 559.
  summary.counts[RaceClass::stream] = 500;
  summary.counts[RaceClass::duplicated] = 54;
  summary.counts[RaceClass::error] = 3;
  summary.counts[RaceClass::interrupted] = 2;
  return summary;
}

StressSummary several_perturbations_summary() {
  StressSummary summary = plain_summary();
  // The listener that the case asks for is still in the list, so what refuses this summary is that
  // there are two perturbations, not that the wanted one is absent.
  summary.perturbations = {Perturbation::listener, Perturbation::hook};
  return summary;
}

StressSummary no_counted_run_summary() {
  StressSummary summary = plain_summary();
  // Clears the stream and duplicated counts taken over from plain_summary. The 5 runs put back
  // below are all of the uncounted kinds, which leaves a total of zero to compare with.
  summary.counts = {};
  summary.counts[RaceClass::error] = 3;
  summary.counts[RaceClass::interrupted] = 2;
  return summary;
}

StressSummary reproduced_summary() {
  StressSummary summary = hunt_summary();
  const ReproductionCell cell{250us, 500us, Perturbation::hook, 16};
  summary.reproduction = Reproduction{cell, 30s, {round_of(cell, {7, 40}, {5, 40})}, std::nullopt, false, 3};
  // The reproducer is chosen from the rounds stored just above, so they must be in place first.
  // Both parts of the round ran at this cell, and the expected count adds them: 7 + 5 violations
  // in 40 + 40 runs, 12 in 80.
  summary.reproduction->reproducer = choose_reproducer(summary.reproduction->rounds);
  return summary;
}

TEST(Baseline, ASummaryGivesTheCountsMeasuredAtTheSameSettings) {
  const BaselineSettings plain{0us, 2ms, Perturbation::listener, 32};
  // Settings are compared in a fixed order and the first difference is the one named:
  // reproduction_other_cell differs in both delay and perturbation, yet its message speaks of the
  // delay alone.
  for (const BaselineCase& c : std::vector<BaselineCase>{
           // Errors and interrupted runs say nothing of the race.
           {"plain_stress", plain_summary, plain, ViolationCount{54, 554}, ""},
           {"plain_other_delays",
            plain_summary,
            {0us, 3ms, Perturbation::listener, 32},
            std::nullopt,
            "it measured other settings: hook delay 0..2 ms there, 0..3 ms here"},
           {"plain_other_perturbation",
            plain_summary,
            {0us, 2ms, Perturbation::hook, 32},
            std::nullopt,
            "it measured other settings: perturbation listener there, hook here"},
           {"plain_other_jobs",
            plain_summary,
            {0us, 2ms, Perturbation::listener, 8},
            std::nullopt,
            "it measured other settings: races in flight 32 there, 8 here"},
           {"reproduction", reproduced_summary, {250us, 500us, Perturbation::hook, 16}, ViolationCount{12, 80}, ""},
           {"reproduction_other_cell",
            reproduced_summary,
            {0us, 2ms, Perturbation::listener, 16},
            std::nullopt,
            "it measured other settings: hook delay 0.25..0.5 ms there, 0..2 ms here"},
           {"reproduction_other_jobs",
            reproduced_summary,
            {250us, 500us, Perturbation::hook, 8},
            std::nullopt,
            "it measured other settings: races in flight 16 there, 8 here"},
           {"reproduction_without_violation",
            [] {
              StressSummary summary = reproduced_summary();
              summary.reproduction->rounds = {round_of(summary.reproduction->start, {0, 40}, {0, 40})};
              // Computed again because the reproducer set by reproduced_summary still comes from
              // the round with 12 violations.
              summary.reproduction->reproducer = final_reproducer(summary.reproduction->rounds);
              return summary;
            },
            {250us, 500us, Perturbation::hook, 16},
            std::nullopt,
            "its reproduction measured no violation: there is nothing to compare with"},
           {"reproduction_interrupted_while_narrowing",
            [] {
              StressSummary summary = reproduced_summary();
              // The rounds still hold 12 violations in 80 runs, so this case shows that an
              // interruption refuses the summary whatever its rounds counted.
              summary.reproduction->interrupted = true;
              summary.reproduction->reproducer = final_reproducer(summary.reproduction->rounds, true);
              return summary;
            },
            {250us, 500us, Perturbation::hook, 16},
            std::nullopt,
            "its reproduction was interrupted before it measured: there is nothing to compare with"},
           {"plain_several_perturbations", several_perturbations_summary, plain, std::nullopt,
            "it raced several perturbations in turn, this stress one"},
           {"plain_no_counted_run", no_counted_run_summary, plain, std::nullopt,
            "it completed no run that says something of the race"},
           // A hunt's runs had no fixed concurrency: its cells match on delay and perturbation alone.
           {"hunt_cell", hunt_summary, {2ms, 4ms, Perturbation::none, 7}, ViolationCount{2, 42}, ""},
           {"hunt_no_such_bin",
            hunt_summary,
            {2ms, 5ms, Perturbation::none, 7},
            std::nullopt,
            "no bin of its hunt's map is 2..5 ms: its bins are 2 ms wide from 0 ms"},
           {"hunt_bin_without_runs",
            hunt_summary,
            {2ms, 4ms, Perturbation::hook, 7},
            std::nullopt,
            "its hunt raced no run at 2..4 ms with perturbation hook"},
       })
    expect_baseline(c);
}

// One recorder may move the race where another does not: a baseline raced
// with another is refused, one that did not say (older summaries) is taken.
TEST(Baseline, ASummaryTracedByAnotherRecorderIsRefused) {
  auto traced = [] {
    StressSummary summary = plain_summary();
    summary.file_trace = "fanotify";
    return summary;
  };
  // Delay, perturbation and jobs equal those of plain_summary in all four cases, so the recorder,
  // the fifth setting, alone decides between 54 in 554 and a refusal.
  for (const BaselineCase& c : std::vector<BaselineCase>{
           {"same_recorder", traced, {0us, 2ms, Perturbation::listener, 32, "fanotify"}, ViolationCount{54, 554}, ""},
           {"other_recorder",
            traced,
            {0us, 2ms, Perturbation::listener, 32, "off"},
            std::nullopt,
            "it measured other settings: file trace fanotify there, off here"},
           // ptrace perturbs the tool's timing: its counts are not fanotify's.
           {"ptrace_recorder",
            traced,
            {0us, 2ms, Perturbation::listener, 32, "ptrace"},
            std::nullopt,
            "it measured other settings: file trace fanotify there, ptrace here"},
           {"unsaid_recorder",
            plain_summary,
            {0us, 2ms, Perturbation::listener, 32, "fanotify"},
            ViolationCount{54, 554},
            ""},
       })
    expect_baseline(c);
}
}  // namespace
