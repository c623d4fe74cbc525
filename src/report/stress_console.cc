/*
 * Produces what a person sees of a stress on the console. ConsoleReporter prints the header, each
 * failure as it comes, the rounds of a reproduction and the closing text, and between them keeps a
 * status line that is redrawn in place and must be cleared before anything else is printed. The
 * free functions turn a StressSummary into the summary, the hunt's map and the result line, and
 * only return strings. The summary text reaches on_finish ready made, which adds the error tally,
 * the kept failure reports and the result.
 */
#include "report/stress_console.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/console.h"
#include "model/delay_bins.h"
#include "model/race_exercise.h"
#include "model/race_settings.h"
#include "model/reproduction.h"
#include "model/stress_plan.h"
#include "report/error_tally.h"
#include "report/run_report.h"
#include "model/statistics.h"
#include "model/trace_reading.h"
#include "text/text.h"
#include "model/version.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Limits drawing to five times a second, however fast results arrive, since on_result asks for a
// redraw after each one.
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

std::string perturbations_text(const std::vector<Perturbation>& perturbations) {
  if (perturbations.empty()) return "none";
  std::string text;
  for (Perturbation perturbation : perturbations)
    text += (text.empty() ? "" : ", ") + std::string(perturbation_name(perturbation));
  return text;
}

/// "fanotify", or "off (why)": the header's word on the runs' file traces.
/// It names no recorder the program does not have.
std::string file_trace_text(const FileTraceChoice& trace) {
  if (trace.asked_off) return "off (--explain off)";
  // An unavailable recorder leaves the switch and is explained below. The ptrace reason must be
  // tested first there: the hint to try --explain ptrace would be useless to someone who has just
  // asked for it.
  switch (trace.recorder()) {
    case FileRecorder::fanotify: return "fanotify";
    case FileRecorder::ptrace: return "ptrace (slows the tool's file calls)";
    case FileRecorder::off: break;
  }
  if (trace.asked_ptrace) return fmt::format("off ({})", trace.ptrace.why_not);
  if (trace.support.lack == FileTraceLack::needs_root)
    return "off (needs root; --explain ptrace traces without it, slowly)";
  return fmt::format("off ({})", file_trace_lack_text(trace.support));
}

/// "20 s", "1500 ms", "10 min", "2 h": a --duration as it was most likely written.
std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  // The largest unit that divides evenly wins, so nothing is rounded: 7,200,000 ms is "2 h",
  // 5,400,000 is "90 min", 90,000 is "90 s" and 1,500 stays "1500 ms". Zero divides by everything;
  // the ms > 0 tests let it fall through to "0 s".
  if (ms > 0 && ms % 3'600'000 == 0) return fmt::format("{} h", ms / 3'600'000);
  if (ms > 0 && ms % 60'000 == 0) return fmt::format("{} min", ms / 60'000);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

// The counters and clocks describe the phase now running, and on_reproduction_start sets them
// back. errors_ runs on through both phases, and first_failures_ takes failures from outside a
// reproduction only.
class ConsoleReporter : public Reporter {
 public:
  explicit ConsoleReporter(bool progress) : progress_(progress) {}

  void on_start(const StressStart& start) override {
    program_ = start.plan.program;
    planned_ = start.planned;
    // Counted on the steady clock from when this reporter was made, so a change of the system time
    // does not disturb the time left. The deadline is only shown; nothing here stops a run.
    if (start.plan.duration) ends_ = started_ + *start.plan.duration;
    const unsigned jobs = start.plan.jobs;
    std::string amount = planned_ ? fmt::format("{} run{}", *planned_, *planned_ == 1 ? "" : "s")
                                  : "for " + duration_text(start.plan.duration.value_or(0ms));
    // Replaces the amount worked out above, since such a hunt ends at its first violation. The
    // cast drops a part of a minute: 90 s reads as 1.
    if (start.plan.hunt && start.plan.hunt->stop_at_violation)
      amount = fmt::format("until the first exactly-once violation (at most {} minutes)",
                           std::chrono::duration_cast<std::chrono::minutes>(start.plan.hunt->give_up_after).count());
    print_out(racing_line(kProgramVersion, start.plan.tool) +
              fmt::format("running {} on {} job{}\nprocess ownership: {}\nfile trace: {}\n", amount, jobs,
                          jobs == 1 ? "" : "s", start.ownership, file_trace_text(start.trace)));
    // A line for hunts only. For automatic jobs it says that the number printed is the most, not a
    // fixed count.
    if (const std::optional<HuntPlan>& hunt = start.plan.hunt)
      print_out(
          fmt::format("hunt: hook delays {}..{} ms in {} bins, perturbations {}, seed {}; at most {} race{} "
                      "in flight, {}fewer while hook checks start late\n",
                      millisecond_text(start.plan.delay_min), millisecond_text(start.plan.delay_max), hunt->bins,
                      perturbations_text(start.plan.perturbations), hunt->seed, jobs, jobs == 1 ? "" : "s",
                      start.plan.jobs_automatic ? "automatic (-j sets the most), " : ""));
  }

  void on_reproduction_start(const ReproductionCell& start, std::chrono::milliseconds budget) override {
    clear();
    reproducing_ = true;
    done_ = 0;
    failed_ = 0;
    // A reproduction is bounded by its budget, not by a number of runs. Keeping the old total
    // would show "/N" on the status line and measure the new runs against it.
    planned_.reset();
    ends_ = Clock::now() + budget;
    started_ = Clock::now();
    print_out(reproduction_start_text(start, budget));
  }

  void on_round(std::size_t index, const ReproductionRound& round) override {
    clear();
    print_out(reproduction_round_text(index, round));
  }

  // Each result counts towards done_ and the error tally, whatever its phase. A failure outside a
  // reproduction also gets a line of its own at once, and the earliest get a full report at the
  // end.
  void on_result(const RaceResult& result) override {
    ++done_;
    tally_error(errors_, result);
    // A reproduction is after failures on purpose: its rounds' lines say what it found.
    if (result.phase == RunPhase::reproduce) {
      if (is_failure(result.verdict)) ++failed_;
    } else if (is_failure(result.verdict)) {
      ++failed_;
      clear();
      print_out(failure_line(result) + "\n");
      // Rendered to text now and kept only for the first kShownFailures, so a stress with
      // thousands of failures does not hold a report for each. The later ones have just their
      // line.
      if (first_failures_.size() < kShownFailures) first_failures_.push_back(run_report(result, program_));
    }
    // After a failure line the status line is gone; this brings it back only if the last drawing
    // is at least kRedrawEvery old, otherwise a later tick or result does.
    on_tick();
  }

  void on_tick() override {
    if (progress_ && Clock::now() - last_drawn_ >= kRedrawEvery) draw();
  }

  void on_finish(const StressEnd& end) override {
    clear();
    std::string reproduction;
    if (end.summary.reproduction)
      reproduction = "\n" + reproduction_end_text(*end.summary.reproduction, end.plan.program);
    // When the summary holds a number of races kept in flight, the error tally speaks of that one
    // instead of the planned jobs.
    const unsigned jobs = end.summary.kept ? end.summary.kept->in_flight : end.plan.jobs;
    // The order is what the reader meets: summary, errors, failure reports, reproduction, and the
    // result as the very last line. The optional parts are empty strings when there is nothing to
    // say.
    print_out(end.summary_text + error_tally_text(errors_, jobs) + failures_text() + reproduction +
              result_line(end.summary, end.interrupted));
  }

 private:
  std::string progress_text() const {
    double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    // No time may have passed yet on the first drawing, hence the guard against dividing by zero.
    double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    std::string total = planned_ ? fmt::format("/{}", *planned_) : "";
    std::string left;
    if (ends_) {
      // A deadline takes precedence over a planned count. Runs can still end after it has passed,
      // so the time left is held at 0 instead of going negative.
      left =
          fmt::format(", {:.0f} s left", std::max(0.0, std::chrono::duration<double>(*ends_ - Clock::now()).count()));
    } else if (planned_ && rate > 0) {
      // With 200 runs planned and 50 done in 10 s, the rate is 5 races/s and the 150 others take
      // about 30 s. The subtraction is unsigned, so done_ must not exceed planned_.
      left = fmt::format(", about {:.0f} s left", static_cast<double>(*planned_ - done_) / rate);
    }
    return fmt::format("{}{}{} runs, {} failed, {:.1f} races/s{}", reproducing_ ? "reproducing: " : "", done_, total,
                       failed_, rate, left);
  }

  void draw() {
    last_drawn_ = Clock::now();
    line_shown_ = true;
    show_status_line(progress_text());
  }

  void clear() {
    // line_shown_ is set only by draw(), so without progress nothing is ever erased and no control
    // output mixes with the text.
    if (!line_shown_) return;
    erase_status_line();
    line_shown_ = false;
  }

  std::string failures_text() const {
    if (first_failures_.empty()) return "";
    std::size_t shown = first_failures_.size();
    std::string text =
        shown == 1 ? std::string("\nthe first failure:\n\n") : fmt::format("\nthe first {} failures:\n\n", shown);
    // A blank line between failures; the line after the last one is the result's own.
    for (std::size_t i = 0; i < shown; ++i) text += (i == 0 ? "" : "\n") + first_failures_[i];
    return text;
  }

  bool progress_ = false;
  bool reproducing_ = false;
  std::optional<std::uint64_t> planned_;
  std::optional<Clock::time_point> ends_;
  Clock::time_point started_ = Clock::now();
  std::uint64_t done_ = 0;
  std::uint64_t failed_ = 0;
  Clock::time_point last_drawn_{};
  bool line_shown_ = false;
  std::vector<std::string> first_failures_;
  std::string program_ = "stream_hook_race";
  ErrorTally errors_;
};

// A bucket is named by its start and covers `width` from there, its end excluded.
std::string bucket_label(const DelayBucket& bucket, std::chrono::microseconds width) {
  using std::chrono::milliseconds;
  // An empty bucket gathers the runs that have no measured gap.
  if (!bucket) return "not reached";
  // Whole milliseconds keep their short form: 10-19 ms.
  if (bucket->count() % 1000 == 0 && width.count() % 1000 == 0)
    return fmt::format("{}-{} ms", millisecond_text(*bucket), millisecond_text(*bucket + width - milliseconds(1)));
  // With a fraction of a millisecond in play, taking 1 ms off the end would misstate it, so both
  // edges are shown as they are: a start of 500 µs and a width of 500 µs run from 0.5 to 1 ms.
  return fmt::format("{}..{} ms", millisecond_text(*bucket), millisecond_text(*bucket + width));
}

/// "12.50% (3.10% to 30.20%)", or the bound a bin without one proves: "< 4.20%".
std::string violation_cell(std::uint64_t violations, std::uint64_t completed) {
  // Must come first: without a completed run there is nothing to divide by and no bound to prove.
  if (completed == 0) return "-";
  if (violations == 0) return "< " + percent_rounded_up(zero_failure_bound(completed), 2);
  // 2 violations in 16 completed runs give 12.50%, followed by the interval for those same two
  // numbers.
  return fmt::format("{} ({})", percent_rounded_up(static_cast<double>(violations) / static_cast<double>(completed), 2),
                     percent_interval(clopper_pearson(violations, completed)));
}

/// Both paths delivered first in this cell: the two meet here.
bool is_contested(const ClassCounts& counts) {
  // The class counts are folded into a BinTally by the hunt signal kClassTable gives each class,
  // so the star on the map and the list in hunt_end_text rest on one test.
  BinTally tally;
  for (const ClassRow& row : kClassTable) count_in_tally(tally, row.hunt, counts[row.race_class]);
  return contested(tally);
}

/// The map of a hunt: for each perturbation that got runs, a row per delay
/// bin with its classes and its violation rate.
std::string hunt_map_text(const StressSummary& summary) {
  // Needs a summary with a hunt: the optional is dereferenced without a test, and summary_text
  // checks it before calling.
  const HuntMap& map = *summary.hunt;
  const DelayBins bins = hunt_bins(summary);
  std::string text =
      "\nthe hunt's map: runs by planned hook delay and class, each bin's exactly-once violation rate with its 95% "
      "confidence interval (or the bound its runs prove), * where both paths delivered first\n";
  for (Perturbation perturbation : kPerturbations) {
    bool any = false;
    // Cells are keyed by perturbation and bin. A perturbation without a cell was never raced and
    // gets no table, instead of one full of zeros.
    for (const auto& [cell, counts] : map.cells) any = any || cell.first == perturbation;
    if (!any) continue;
    text += fmt::format("perturbation {}:\n  {:<16}", perturbation_name(perturbation), "delay");
    for (RaceClass race_class : kRaceClasses) text += fmt::format(" {:>11}", class_name(race_class));
    text += "  violations\n";
    for (std::size_t bin = 0; bin < map.bins; ++bin) {
      // The map has cells only for bins that got runs. The others still get a row, with zero
      // counts and "-" for the rate, so the gaps in the hunted range stay visible.
      auto found = map.cells.find({perturbation, bin});
      const ClassCounts counts = found == map.cells.end() ? ClassCounts{} : found->second;
      text += fmt::format("  {:<16}", bin_label(bins, bin) + (is_contested(counts) ? " *" : ""));
      for (RaceClass race_class : kRaceClasses) text += fmt::format(" {:>11}", counts[race_class]);
      const SummaryRates rates = class_rates(counts);
      text += "  " + violation_cell(rates.violations, rates.completed) + "\n";
    }
  }
  text +=
      "a hunt steers its runs to where the two paths meet, so its overall rates above are not the tool's rate "
      "at any one delay; each bin's rate is the tool's rate at that bin's delays and perturbation\n";
  return text;
}

}  // namespace

std::unique_ptr<Reporter> make_console_reporter(bool progress) { return std::make_unique<ConsoleReporter>(progress); }

// Takes only the message's first line; without a newline find() returns npos and substr() keeps
// the whole message.
std::string failure_line(const RaceResult& result) {
  std::string_view message = result.message;
  std::string line =
      fmt::format("{} {}: {}", run_name(result.run), class_name(result.verdict), message.substr(0, message.find('\n')));
  // The limit holds for the line as the console shows it, escapes and all.
  if (visible_text(line).size() <= kFailureLineLimit) return line;
  // Three places are kept for the dots, so the cut line still fits kFailureLineLimit as shown.
  return std::string(visible_head(line, kFailureLineLimit - 3)) + "...";
}

// Works from the summary alone, without state from the run, so one read from a file or merged from
// shards gives its text in the same way. Optional sections appear only when their data is there.
std::string summary_text(const StressSummary& summary) {
  SummaryRates rates = summary_rates(summary);
  std::string text = "\n" + racing_line(summary.program_version, summary.tool);
  const std::string delay = millisecond_range_text(summary.hook_delay_min, summary.hook_delay_max);
  std::string shard =
      summary.shard_total > 1 ? fmt::format(", shard {} of {}", summary.shard_index, summary.shard_total) : "";
  // A merged summary gives the number of shards where a single one may give its shard index. Two
  // speeds are shown: 1200 runs whose shards took 60 s in sum make 20.0 races/s one after another,
  // whatever the figure side by side.
  if (summary.merged_shards > 1) {
    // The shards' own times say nothing of whether they ran side by side.
    const double one_after_another =
        summary.shards_seconds > 0 ? static_cast<double>(rates.runs_done) / summary.shards_seconds : 0;
    text += fmt::format(
        "{} runs from {} shards, the longest {:.2f} s ({:.1f} races/s if the shards ran side by side, {:.1f} if one "
        "after another) on {} job{}, hook delay {}\n",
        rates.runs_done, summary.merged_shards, summary.total_seconds, rates.races_per_second, one_after_another,
        summary.jobs, summary.jobs == 1 ? "" : "s", delay);
  } else {
    text += fmt::format("{} runs in {:.2f} s ({:.1f} races/s) on {} job{}, hook delay {}{}\n", rates.runs_done,
                        summary.total_seconds, rates.races_per_second, summary.jobs, summary.jobs == 1 ? "" : "s",
                        delay, shard);
  }
  for (RaceClass race_class : kRaceClasses)
    text += fmt::format("  {:<12} {:>8}\n", class_name(race_class), summary.counts[race_class]);
  // Three cases, in this order: no completed run allows no rate at all; no failure still proves an
  // upper bound; otherwise the rate is given with its interval. Both rates in the last case are
  // over completed runs, not over all runs done.
  if (rates.completed == 0) {
    text += "no run completed: no failure rate\n";
  } else if (rates.failed == 0) {
    text += fmt::format("failure rate below {} at 95% confidence (0 failures in {} runs)\n",
                        percent_rounded_up(zero_failure_bound(rates.completed), 2), rates.completed);
  } else {
    text += fmt::format("failure rate: {} (95% confidence interval {}), {} of {} runs\n",
                        percent_rounded_up(rates.failure_rate, 2), percent_interval(rates.failure_interval),
                        rates.failed, rates.completed);
    text += fmt::format("exactly-once violations: {} (95% confidence interval {}), {} of {} runs\n",
                        percent_rounded_up(rates.violation_rate, 2),
                        percent_interval(clopper_pearson(rates.violations, rates.completed)), rates.violations,
                        rates.completed);
  }
  if (summary.readings) text += reading_tally_text(*summary.readings);
  if (summary.baseline) text += summary.baseline->comparison.line + "\n";
  // With one fixed delay there is no range to split into buckets, so the table is left out.
  if (summary.hook_delay_min != summary.hook_delay_max && !summary.delay_buckets.empty()) {
    auto width = delay_bucket_width(summary.hook_delay_min, summary.hook_delay_max);
    text += "\nmeasured gap from the send's exit to the hook check's start, by class:\n";
    text += fmt::format("  {:<14}", "gap");
    for (RaceClass race_class : kRaceClasses) text += fmt::format(" {:>11}", class_name(race_class));
    text += "\n";
    // The header above and each row walk kRaceClasses in the same order and with the same width,
    // which is what keeps the columns under their names.
    for (const auto& [bucket, counts] : summary.delay_buckets) {
      text += fmt::format("  {:<14}", bucket_label(bucket, width));
      for (RaceClass race_class : kRaceClasses) text += fmt::format(" {:>11}", counts[race_class]);
      text += "\n";
    }
  }
  // Kept in a variable because it also decides below whether the hint about --hunt would only
  // repeat it.
  const std::string unexercised = unexercised_race_text(summary);
  if (!unexercised.empty()) text += "\n" + unexercised + "\n";
  // The hint is for a stress that did not hunt. Testing the smallest delay is enough: if that one
  // reaches the listener's pulse, the whole range does.
  if (summary.hunt) {
    text += hunt_map_text(summary);
  } else if (summary.hook_delay_min >= kListenerPulse && rates.runs_done > 0 && unexercised.empty()) {
    // The line above says it of these very runs, --hunt included.
    text += fmt::format(
        "\nevery hook delay here is past the listener's {} ms pulse, where the two paths rarely "
        "meet: --hunt looks where they do\n",
        millisecond_text(kListenerPulse));
  }
  return text;
}

std::string result_line(const StressSummary& summary, bool interrupted) {
  SummaryRates rates = summary_rates(summary);
  // Against a baseline the fix is judged: a run that ended in an error
  // neither passes nor fails it.
  const std::optional<FixFinding> fix =
      summary.baseline ? std::optional(summary.baseline->comparison.finding) : std::nullopt;
  // The first match wins, so the order is the rule. An interruption outranks any finding. A
  // baseline finding then decides: "fixed" is ok even with failed runs, while "lower" and "not
  // shown" are FAILED even with none, through `|| fix`. Only without a baseline do the failures
  // alone decide, and the race that was not exercised qualifies an ok but never a failure.
  std::string_view outcome = interrupted                          ? "interrupted"
                             : fix == FixFinding::cannot_conclude ? "cannot conclude"
                             : fix == FixFinding::fixed           ? "ok"
                             : rates.failed > 0 || fix            ? "FAILED"
                             : unexercised_race(summary.counts)   ? "ok, but the race was not exercised"
                                                                  : "ok";
  // The reproduction is part of the program's time, though not of the stress's counts.
  const double seconds = summary.total_seconds + (summary.reproduction ? summary.reproduction->seconds : 0);
  std::string counts;
  // Outcomes with a count of 0 are printed too, so the line has the same parts for each stress.
  for (const OutcomeRow& row : kOutcomeTable)
    counts += fmt::format("{} {}; ", rates.outcomes[row.outcome], row.result_name);
  return fmt::format("\nresult: {}. {}finished in {:.2f} s\n", outcome, counts, seconds);
}

// Empty when the race was exercised; summary_text relies on that to leave the line out.
std::string unexercised_race_text(const StressSummary& summary) {
  const std::optional<UnexercisedRace> race = unexercised_race(summary.counts);
  if (!race) return "";
  // Only one side can be the rare one. If the hook check won 2 of 500 runs, the text says it
  // delivered first in 2 of 500 and the listener in all the others.
  const bool hook_rare = race->rare == HuntSignal::hook_won;
  return fmt::format(
      "the race was not exercised: the {} delivered first in {} of {} runs, the {} in all the others; {}",
      hook_rare ? "hook check" : "listener", race->rare_runs, race->runs, hook_rare ? "listener" : "hook check",
      summary.hunt ? "over the whole range hunted the two paths did not meet, so a pass says little of "
                     "the promise"
                   : "at these settings the two paths do not meet, so a pass says little of the promise "
                     "(--hunt looks for where they do)");
}

// `at` is the number in flight at which a limit was met. The unit of `measure` depends on that
// limit: milliseconds for the late, early delivery and slow start cases, a factor for slow_tool, a
// count of runs for load_errors and a fraction for fewer_meetings. A new limit needs its own case
// here to be explained.
std::string kept_in_flight_text(unsigned kept, const GovernorFinding& because) {
  std::string text = fmt::format("kept {} in flight", kept);
  switch (because.limit) {
    case GovernorLimit::none: return text + ": every number tried held";
    case GovernorLimit::late:
      return text + fmt::format(": at {} hook checks started {:.2f} ms late", because.at, because.measure);
    case GovernorLimit::slow_tool:
      return text +
             fmt::format(": at {} tool runs took {:.1f}x longer than with one in flight", because.at, because.measure);
    case GovernorLimit::early_delivery:
      return text + fmt::format(": at {} the listener delivered {:.2f} ms before the send's exit was seen", because.at,
                                because.measure);
    case GovernorLimit::slow_start:
      return text + fmt::format(": at {} a listener took {:.0f} ms of the {} ms the race gives it to start", because.at,
                                because.measure,
                                std::chrono::duration_cast<std::chrono::milliseconds>(kListenerStartPause).count());
    case GovernorLimit::load_errors:
      // The measure is a number of runs held as a floating-point value, hence the cast before it
      // is set against because.runs.
      return text + fmt::format(": at {}, {} of {} runs ended in errors that load can cause", because.at,
                                static_cast<std::uint64_t>(because.measure), because.runs);
    case GovernorLimit::fewer_meetings:
      return text +
             fmt::format(": at {} the two paths met {:.0f}% as often per second", because.at, because.measure * 100);
  }
  return text;
}

// Returns nothing for a stress that was not a hunt, so it can be called for either kind.
std::string hunt_end_text(const StressSummary& summary, const StressOutcome& outcome) {
  if (!summary.hunt) return "";
  std::string text;
  if (outcome.baseline_lateness_ms)
    text += fmt::format(
        "punctuality: hook checks started {:.2f} ms late with one race in flight; kept {} in flight, "
        "where they started {:.2f} ms late\n",
        *outcome.baseline_lateness_ms, outcome.concurrency, outcome.lateness_ms.value_or(0));
  if (summary.kept) text += kept_in_flight_text(summary.kept->in_flight, summary.kept->because) + "\n";
  const SummaryRates rates = summary_rates(summary);
  // One violation settles the question the hunt asked, so the text ends here. The bounds below
  // hold only for bins with no violation, which is certain once this has been passed.
  if (rates.violations > 0) {
    text += fmt::format("the hunt found {} exactly-once violation{} in {} runs\n", rates.violations,
                        rates.violations == 1 ? "" : "s", rates.runs_done);
    return text;
  }
  std::vector<std::string> contested;
  // Each contested cell gets its own bound from its own completed runs. A bound over the whole
  // hunt would mix in bins where the two paths never met.
  for (const auto& [cell, counts] : summary.hunt->cells) {
    if (!is_contested(counts)) continue;
    const std::uint64_t completed = class_rates(counts).completed;
    contested.push_back(fmt::format("{} ({}, {} runs): below {}", bin_label(hunt_bins(summary), cell.second),
                                    perturbation_name(cell.first), completed,
                                    percent_rounded_up(zero_failure_bound(completed), 2)));
  }
  // Both branches below go on with this sentence, so their text begins with a space and no
  // capital.
  text += outcome.gave_up ? "the hunt gave up without a violation" : "the hunt found no violation";
  if (contested.empty()) {
    text += fmt::format(
        " in {} runs, and in no bin did both paths deliver first: the range may miss the place "
        "where they meet\n",
        rates.runs_done);
  } else {
    text += fmt::format(" in {} runs; where both paths delivered first, the violation rate at 95% confidence is\n",
                        rates.runs_done);
    for (const std::string& line : contested) text += "  " + line + "\n";
  }
  return text;
}
