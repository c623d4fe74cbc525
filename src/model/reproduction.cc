/*
 * Picks a cell to start from, proposes a narrower one after a round, and turns the measured rounds
 * into a command with a stated chance of failing. violating_cell gives the start and narrowed_cell
 * the next half; final_reproducer decides which rounds count and hands them to choose_reproducer,
 * which pools them by cell and sizes the command. The text functions then print that result. No
 * state is kept between calls, so the caller has to collect the rounds in the order raced and mark
 * the measuring ones.
 */
#include "model/reproduction.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "model/delay_bins.h"
#include "model/stress_summary.h"
#include "text/text.h"

namespace {

using std::chrono::microseconds;

// A count without runs has rate 0 instead of NaN, which would break the ordering of the keys built
// from it.
double rate_of(const ViolationCount& count) {
  return count.runs == 0 ? 0 : static_cast<double>(count.violations) / static_cast<double>(count.runs);
}

std::string range_text(const ReproductionCell& cell) { return millisecond_range_text(cell.delay_min, cell.delay_max); }

/// Every round at the same cell as one measurement, in the order first raced.
struct Pooled {
  ReproductionCell cell;
  ViolationCount count;
  std::uint64_t errors = 0;
  double seconds = 0;
};

// Cells match on all their fields, so the same delays at another number of jobs stay apart. The
// order matters to choose_reproducer, which keeps the first of equal cells. Rounds of 3 in 40 and
// 5 in 60 at one cell become 8 in 100.
std::vector<Pooled> pooled(const std::vector<ReproductionRound>& rounds) {
  std::vector<Pooled> cells;
  for (const ReproductionRound& round : rounds) {
    auto found = std::find_if(cells.begin(), cells.end(), [&](const Pooled& p) { return p.cell == round.cell; });
    // Takes the iterator that insert returns, because growing the vector invalidates the old one.
    if (found == cells.end()) found = cells.insert(cells.end(), Pooled{round.cell, {}, 0, 0});
    found->count.violations += round.count.violations;
    found->count.runs += round.count.runs;
    found->errors += round.errors;
    found->seconds += round.seconds;
  }
  return cells;
}

}  // namespace

std::optional<std::uint64_t> runs_with_room_for_errors(std::uint64_t completed, std::uint64_t errors,
                                                       std::uint64_t runs) {
  constexpr std::uint64_t kMostRuns = 1'000'000'000;
  if (errors == 0) return completed;
  if (runs == 0) return std::nullopt;
  // Uses the worst plausible error rate, not the observed one: if its upper end is 0.25, then 0.75
  // of the runs complete, and 90 completed runs need 90 / 0.75 = 120 started.
  const double completing = 1 - clopper_pearson(errors, errors + runs).upper;
  const double needed = std::ceil(static_cast<double>(completed) / completing);
  // An upper end of 1 leaves nothing completing and makes the quotient infinite, or NaN when
  // `completed` is 0. The tests are negated so that NaN is refused as well, before a cast that is
  // undefined for values out of range.
  if (!(completing > 0) || !(needed <= static_cast<double>(kMostRuns))) return std::nullopt;
  return static_cast<std::uint64_t>(needed);
}

// Integer division rounds the middle down: 180 to 205 microseconds is 25 wide, so the split lies
// at 180 + 12 = 192.
microseconds split_point(const ReproductionCell& cell) {
  return cell.delay_min + (cell.delay_max - cell.delay_min) / 2;
}

std::optional<ReproductionCell> narrowed_cell(const ReproductionRound& round) {
  const ReproductionCell& cell = round.cell;
  // A range of exactly 20 microseconds is still split, into halves of 10; one of 19 is not.
  if (round.count.violations == 0 || cell.delay_max - cell.delay_min < 2 * kNarrowestHalf) return std::nullopt;
  if (round.lower_half.runs < kRunsToCompareHalves || round.upper_half.runs < kRunsToCompareHalves) return std::nullopt;
  // Rates compare first and counts break a tie: 3 in 30 equals 2 in 20 by rate and wins by count.
  // When both are equal, the strict comparison below fails and the lower half is taken.
  const auto key = [](const ViolationCount& half) { return std::tuple(rate_of(half), half.violations); };
  ReproductionCell next = cell;
  if (key(round.upper_half) > key(round.lower_half)) {
    // The split point stays a bound of whichever half is kept, matching the way the two halves
    // were counted, so no delay falls between them.
    next.delay_min = split_point(cell);
  } else {
    next.delay_max = split_point(cell);
  }
  return next;
}

// A hunt that recorded a concurrency of 0 falls back to the planned jobs, as a plain stress does.
unsigned reproduction_jobs(const StressPlan& plan, const StressOutcome& outcome) {
  return plan.hunt && outcome.concurrency > 0 ? outcome.concurrency : plan.jobs;
}

std::optional<ReproductionCell> violating_cell(const StressSummary& summary,
                                               const std::map<Perturbation, ViolationCount>& by_perturbation,
                                               unsigned jobs) {
  ReproductionCell cell;
  cell.jobs = std::max(1u, jobs);
  if (summary.hunt) {
    const DelayBins bins = hunt_bins(summary);
    std::optional<std::tuple<std::uint64_t, double>> best;
    for (const auto& [where, counts] : summary.hunt->cells) {
      const SummaryRates rates = class_rates(counts);
      if (rates.violations == 0) continue;
      // The count outranks the rate: 5 violations in 100 runs beat 3 in 10.
      const auto key = std::tuple(rates.violations, rates.violation_rate);
      // Cells come by perturbation, then bin: the first of equals is kept.
      if (best && key <= *best) continue;
      best = key;
      cell.perturbation = where.first;
      cell.delay_min = bin_lower(bins, where.second);
      cell.delay_max = bin_upper(bins, where.second);
    }
    if (!best) return std::nullopt;
    return cell;
  }
  // The same ranking without delay bins. The map iterates in enumerator order, so the earlier
  // perturbation wins a full tie.
  std::optional<std::tuple<std::uint64_t, double>> best;
  for (const auto& [perturbation, count] : by_perturbation) {
    if (count.violations == 0) continue;
    const auto key = std::tuple(count.violations, rate_of(count));
    if (best && key <= *best) continue;
    best = key;
    cell.perturbation = perturbation;
  }
  if (!best) return std::nullopt;
  cell.delay_min = summary.hook_delay_min;
  cell.delay_max = summary.hook_delay_max;
  return cell;
}

std::optional<Reproducer> choose_reproducer(const std::vector<ReproductionRound>& rounds) {
  std::optional<Reproducer> best;
  for (const Pooled& measured : pooled(rounds)) {
    if (measured.count.violations == 0) continue;
    const RateInterval interval = clopper_pearson(measured.count.violations, measured.count.runs);
    // Ranking by the lower bound keeps a lucky short round from winning: 1 violation in 1 run has
    // a rate of 1 but a lower bound of 0.025, while 50 in 100 has one of about 0.40.
    if (best && interval.lower <= best->interval.lower) continue;
    const std::optional<std::uint64_t> runs = runs_for_chance(interval.lower, kReproduceChance);
    // Skips before `best` is replaced, so a cell that no acceptable number of runs can reproduce
    // does not displace one that has a command.
    if (!runs) continue;
    Reproducer reproducer;
    reproducer.cell = measured.cell;
    reproducer.measured = measured.count;
    reproducer.interval = interval;
    // Fewer runs than races in flight would race at another concurrency than measured.
    reproducer.runs = std::max<std::uint64_t>(*runs, measured.cell.jobs);
    // Computed from the final count, since raising it to the jobs raises the chance too: at a rate
    // of 0.5, 7 independent runs reach 0.99, but with 32 jobs the command races 32.
    reproducer.chance = chance_of_a_failure(interval.lower, reproducer.runs);
    // Scales the measured pace: 160 runs in 12 s make 60 runs take 4.5 s.
    reproducer.seconds =
        measured.seconds / static_cast<double>(measured.count.runs) * static_cast<double>(reproducer.runs);
    reproducer.errors = measured.errors;
    // Both steps can come back empty; fix_runs then stays empty and the reproducer is still
    // offered, without a command for after a fix.
    if (std::optional<std::uint64_t> fix = runs_to_show_fix(measured.count, kFixSignificance))
      if (std::optional<std::uint64_t> room = runs_with_room_for_errors(*fix, measured.errors, measured.count.runs))
        reproducer.fix_runs = std::max<std::uint64_t>(*room, measured.cell.jobs);
    best = reproducer;
  }
  return best;
}

std::optional<Reproducer> final_reproducer(const std::vector<ReproductionRound>& rounds, bool interrupted) {
  std::vector<ReproductionRound> measuring;
  for (const ReproductionRound& round : rounds)
    if (round.measuring) measuring.push_back(round);
  if (measuring.empty() && interrupted) return std::nullopt;
  // A measuring round that saw no violation gives no reproducer, even if the narrowing rounds saw
  // some: they are not a fallback.
  return choose_reproducer(measuring.empty() ? rounds : measuring);
}

// choose_reproducer never goes below one run per job, so the limit has to rise with the jobs: it
// is 10 runs at 4 jobs and 32 at 32.
bool is_short_enough(const Reproducer& reproducer) {
  return reproducer.runs <= std::max<std::uint64_t>(kShortCommandRuns, reproducer.cell.jobs);
}

std::string delay_argument(const ReproductionCell& cell) {
  if (cell.delay_min == cell.delay_max) return fmt::format("--hook-delay {}ms", millisecond_text(cell.delay_min));
  return fmt::format("--hook-delay {}..{}ms", millisecond_text(cell.delay_min), millisecond_text(cell.delay_max));
}

namespace {

// Shared by the reproducing and the after-fix command, so that both race at the measured settings;
// a baseline from other settings would not be comparable.
std::string cell_arguments(const ReproductionCell& cell) {
  return fmt::format("{} --perturb {} -j {}", delay_argument(cell), perturbation_name(cell.perturbation), cell.jobs);
}

}  // namespace

std::string reproduce_arguments(const Reproducer& reproducer) {
  return fmt::format("{} --runs {} --fail-fast", cell_arguments(reproducer.cell), reproducer.runs);
}

std::optional<std::string> explain_arguments(const Reproducer& reproducer) {
  // choose_reproducer leaves `untraced` false, so this command appears only once a caller has set
  // it.
  if (!reproducer.untraced) return std::nullopt;
  return reproduce_arguments(reproducer) + " --explain ptrace";
}

std::optional<std::string> after_fix_arguments(const Reproducer& reproducer) {
  if (!reproducer.fix_runs) return std::nullopt;
  // Has no --fail-fast, unlike the reproducing command: the comparison is sized for the whole
  // number of runs.
  return fmt::format("{} --runs {} --baseline {}/{}", cell_arguments(reproducer.cell), *reproducer.fix_runs,
                     reproducer.measured.violations, reproducer.measured.runs);
}

std::string reproduction_start_text(const ReproductionCell& start, std::chrono::milliseconds budget) {
  return fmt::format(
      "\nreproducing: narrowing hook delays {}, perturbation {}, {} race{} in flight, for at most {:g} s\n",
      range_text(start), perturbation_name(start.perturbation), start.jobs, start.jobs == 1 ? "" : "s",
      static_cast<double>(budget.count()) / 1000);
}

// `index` counts from 0 and is printed from 1. Parts that would say nothing are left out: the rate
// of a round without runs, the halves of a single delay, and zero errors or cut runs.
std::string reproduction_round_text(std::size_t index, const ReproductionRound& round) {
  std::string text = fmt::format("  {} {}: {}, {} violation{} in {} runs",
                                 round.measuring ? "measuring round" : "round", index + 1, range_text(round.cell),
                                 round.count.violations, round.count.violations == 1 ? "" : "s", round.count.runs);
  if (round.count.runs > 0) text += fmt::format(" ({})", percent_rounded_up(rate_of(round.count), 2));
  if (round.cell.delay_min != round.cell.delay_max) {
    const std::string middle = millisecond_text(split_point(round.cell));
    text += fmt::format("; up to {} ms {} of {}, from there {} of {}", middle, round.lower_half.violations,
                        round.lower_half.runs, round.upper_half.violations, round.upper_half.runs);
    // The middle delay belongs to both halves, which then add up to more than the round.
    const std::uint64_t halves = round.lower_half.runs + round.upper_half.runs;
    // The test also keeps the unsigned subtraction from wrapping. For 33 runs over eleven delays,
    // each half holds 18, and 18 + 18 - 33 = 3 runs lay at the middle.
    if (halves > round.count.runs) {
      const std::uint64_t both = halves - round.count.runs;
      text += fmt::format("; the {} {} at {} ms count{} in both halves", both, both == 1 ? "run" : "runs", middle,
                          both == 1 ? "s" : "");
    }
  }
  if (round.errors > 0) text += fmt::format("; {} error{} not counted", round.errors, round.errors == 1 ? "" : "s");
  if (round.cut_short > 0)
    text += fmt::format("; {} run{} cut short, not counted", round.cut_short, round.cut_short == 1 ? "" : "s");
  return text + fmt::format(" ({:.1f} s)\n", round.seconds);
}

std::string reproduction_end_text(const Reproduction& reproduction, std::string_view program) {
  std::uint64_t runs = 0;
  // Adds up counted runs only; errors and runs cut short are not in this total.
  for (const ReproductionRound& round : reproduction.rounds) runs += round.count.runs;
  const std::string interrupted = reproduction.interrupted ? "interrupted; " : "";
  const bool measured = std::any_of(reproduction.rounds.begin(), reproduction.rounds.end(),
                                    [](const ReproductionRound& round) { return round.measuring; });
  std::uint64_t violations = 0;
  for (const ReproductionRound& round : reproduction.rounds) violations += round.count.violations;
  // Has to come before the next case, whose message says that no violation was seen.
  if (!reproduction.reproducer && reproduction.interrupted && !measured && violations > 0)
    return fmt::format(
        "interrupted before its measuring round: no command can promise the failure (the narrowing saw {} "
        "violation{} in {} runs, in cells chosen for looking best); each failed run's report re-runs its own "
        "settings\n",
        violations, violations == 1 ? "" : "s", runs);
  if (!reproduction.reproducer)
    return fmt::format(
        "{}the reproduction saw no violation in {} runs here: no command can promise the failure; each "
        "failed run's report re-runs its own settings\n",
        interrupted, runs);
  const Reproducer& r = *reproduction.reproducer;
  std::string text = fmt::format("reproduce: {} {}\n", program, reproduce_arguments(r));
  if (std::optional<std::string> traced = explain_arguments(r))
    text += fmt::format("explain: {} {}\n", program, *traced);
  // The rate is rounded up and the chance down, so the text does not promise more than was
  // computed; the time goes up to whole seconds, 4.2 becoming 5.
  text += fmt::format(
      "{}violations in {} of runs here ({} of {}, 95% interval {}): this command fails with {} "
      "probability, in about {:.0f} s\n",
      interrupted, percent_rounded_up(rate_of(r.measured), 2), r.measured.violations, r.measured.runs,
      percent_interval(r.interval), percent_rounded_down(r.chance, 0), std::ceil(r.seconds));
  if (std::optional<std::string> after_fix = after_fix_arguments(r)) {
    text += fmt::format("after a fix: {} {}\n", program, *after_fix);
    // Errors are not part of the measured runs, so they are added back for the share: 5 errors
    // beside 160 runs read "5 of 165".
    if (r.errors > 0)
      text += fmt::format(
          "its runs leave room for errors as often as here ({} of {} runs): a run that ends in an error neither "
          "passes nor fails the fix\n",
          r.errors, r.errors + r.measured.runs);
  }
  return text;
}
