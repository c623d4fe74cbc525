// How a stress that found a violation narrows it down to one command that
// makes it happen again with a stated chance. Each round is a plain stress
// at one cell (a delay range, a perturbation, a number of races in flight),
// exactly as the printed command will race, so the rate a round measures is
// that command's rate. Values and pure functions; reproduction_phase runs
// the rounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/fix_comparison.h"
#include "model/race_result.h"
#include "model/statistics.h"
#include "model/stress_plan.h"

struct StressSummary;

/// Where a round races: `--hook-delay MIN..MAX --perturb P -j JOBS`.
struct ReproductionCell {
  std::chrono::microseconds delay_min{0};
  std::chrono::microseconds delay_max{0};
  Perturbation perturbation = Perturbation::none;
  unsigned jobs = 1;
  bool operator==(const ReproductionCell&) const = default;
};

/// What one round measured. Runs that ended in an error count in neither
/// the runs nor the violations: they say nothing of the race.
struct ReproductionRound {
  ReproductionCell cell;
  ViolationCount count;
  /// The runs whose delay lay at or below the cell's split point, and at or above it.
  ViolationCount lower_half;
  ViolationCount upper_half;
  std::uint64_t errors = 0;
  double seconds = 0;
  /// The round that measures the chosen cell afresh, after the narrowing.
  bool measuring = false;
  /// Runs ended in flight, at the budget's end or an interruption: neither
  /// runs nor errors.
  std::uint64_t cut_short = 0;
  bool operator==(const ReproductionRound&) const = default;
};

/// A range narrower than twice this is measured, no longer split: tens of
/// microseconds are as fine as a hook check's start can be aimed.
inline constexpr std::chrono::microseconds kNarrowestHalf{10};

/// Runs each half of a round needs before the two are compared: runs take
/// the range's eleven delays in turn, so a shorter round has not raced the
/// upper half at all.
inline constexpr std::uint64_t kRunsToCompareHalves = 11;

/// A command of at most this many runs (or of one run per race in flight)
/// gets no shorter from more rounds: the reproduction ends there.
inline constexpr std::uint64_t kShortCommandRuns = 10;

/// The chance the printed command is sized for, from the measured rate's
/// lower bound, so that it holds at least that with 97.5 % confidence.
inline constexpr double kReproduceChance = 0.99;

/// The middle of the cell's delay range, in whole microseconds.
std::chrono::microseconds split_point(const ReproductionCell& cell);

/// The half of the round's range to race next: the one whose runs violated
/// at the higher rate (ties: more violations, then the lower half). Nothing
/// when the round saw no violation, a half had fewer than
/// kRunsToCompareHalves runs, or the range is too narrow to split.
std::optional<ReproductionCell> narrowed_cell(const ReproductionRound& round);

/// The races in flight a reproduction races at: as many as the stress
/// kept, so its rate is the stress's; for a hunt the number its governor
/// kept on time ("kept N in flight"), not the -j ceiling it never reached.
unsigned reproduction_jobs(const StressPlan& plan, const StressOutcome& outcome);

/// Where to start: for a hunt, its map's cell with the most violations (ties:
/// the higher rate, then the lower delay), at the bin's edges; for a plain
/// stress its whole delay range at the perturbation with the most violations
/// (`by_perturbation`). `jobs` is the number of races the stress kept in
/// flight. Nothing when the stress saw no violation.
std::optional<ReproductionCell> violating_cell(const StressSummary& summary,
                                               const std::map<Perturbation, ViolationCount>& by_perturbation,
                                               unsigned jobs);

/// The command a reproduction ends with.
struct Reproducer {
  ReproductionCell cell;
  ViolationCount measured;  ///< Every round at this cell, pooled.
  RateInterval interval;    ///< 95 %, two-sided.
  std::uint64_t runs = 0;   ///< Sized from interval.lower for kReproduceChance, at least cell.jobs.
  double chance = 0;        ///< That the command fails at interval.lower; at least kReproduceChance.
  double seconds = 0;       ///< About how long `runs` take at the measured pace.
  /// Runs a fixed tool needs to show the fix against `measured` at
  /// kFixSignificance (at least cell.jobs), with room for runs that end in
  /// an error as often as here (after_fix_runs); empty when none can.
  std::optional<std::uint64_t> fix_runs;
  /// The runs that found it recorded no file trace: the command is offered
  /// again traced by ptrace, which needs no root (explain_arguments).
  bool untraced = false;
  std::uint64_t errors = 0;  ///< Runs at this cell that ended in an error, beside `measured`.
  bool operator==(const Reproducer&) const = default;
};

/// The runs to start so that `completed` of them are expected to complete
/// where `errors` of `errors + runs` ended in an error: `completed` over the
/// share that completes, taken at the upper end of the error rate's 95 %
/// interval, so that about 39 in 40 such commands complete enough runs. As
/// many as `completed` where nothing errored; empty past 10^9 runs, or when
/// every run errored.
std::optional<std::uint64_t> runs_with_room_for_errors(std::uint64_t completed, std::uint64_t errors,
                                                       std::uint64_t runs);

/// The best measured cell as a command: the rounds at each cell pooled, the
/// cell with the highest lower bound of its 95 % interval. Nothing when no
/// round saw a violation, or the runs it would take pass 10^9.
std::optional<Reproducer> choose_reproducer(const std::vector<ReproductionRound>& rounds);

/// The command a reproduction ends with: from its measuring round alone
/// when it raced one, since the rounds that chose that cell were chosen for
/// looking best and would flatter its rate; else from every round when the
/// narrowing itself ended it (its command short enough); else, cut short
/// by an interruption before it measured, nothing: no round vouches for
/// the numbers then.
std::optional<Reproducer> final_reproducer(const std::vector<ReproductionRound>& rounds, bool interrupted = false);

/// True when the reproducer's command is as short as one gets: at most
/// kShortCommandRuns runs, or one per race in flight.
bool is_short_enough(const Reproducer& reproducer);

/// "--hook-delay 0.18..0.2ms" or, for a single delay, "--hook-delay 0.18ms".
std::string delay_argument(const ReproductionCell& cell);

/// The arguments of the command that reproduces the failure:
/// "--hook-delay 0.18..0.2ms --perturb listener -j 32 --runs 60 --fail-fast".
std::string reproduce_arguments(const Reproducer& reproducer);

/// The reproducing command's arguments traced, for a reproducer found
/// without a file trace: "... --fail-fast --explain ptrace"; else nothing.
std::optional<std::string> explain_arguments(const Reproducer& reproducer);

/// The arguments of the command that shows a fix, when there is one:
/// "--hook-delay 0.18..0.2ms --perturb listener -j 32 --runs 840 --baseline 14/160".
std::optional<std::string> after_fix_arguments(const Reproducer& reproducer);

/// A whole reproduction phase.
struct Reproduction {
  ReproductionCell start;
  std::chrono::milliseconds budget{0};
  std::vector<ReproductionRound> rounds;
  std::optional<Reproducer> reproducer;
  bool interrupted = false;
  double seconds = 0;
  bool operator==(const Reproduction&) const = default;
};

/// "reproducing: ..." as the phase begins.
std::string reproduction_start_text(const ReproductionCell& start, std::chrono::milliseconds budget);

/// A round's line as it ends: "  round 1: 2..4 ms, 12 violations in 140 runs (8.58%) ...".
std::string reproduction_round_text(std::size_t index, const ReproductionRound& round);

/// The end of the phase: the "reproduce:" line, the rate and chance below it
/// and the "after a fix:" line; or why there is no command. The commands
/// begin with `program`, the name the program was started by, so that they
/// run as printed.
std::string reproduction_end_text(const Reproduction& reproduction, std::string_view program);
