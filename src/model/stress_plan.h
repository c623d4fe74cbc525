// Which runs a stress makes and how: its plan, the arithmetic that gives
// each run its delay, perturbation and shard, and the limits a plan keeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/governor_finding.h"
#include "model/race_result.h"
#include "model/race_settings.h"

/// The most races one process runs at once: each holds up to three tool
/// process groups and two dozen descriptors.
inline constexpr std::uint64_t kMaxJobs = 2048;

/// The longest --duration: what the steady clock can still add to its
/// reading for centuries to come.
inline constexpr std::chrono::milliseconds kMaxDuration =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max() / 4);

/// The hook delay of run `run`: MIN + (MAX - MIN) * (run mod 11) / 10, to the
/// nearest microsecond (halves up), so eleven runs in a row cover MIN to MAX.
std::chrono::microseconds hook_delay_for_run(std::uint64_t run, std::chrono::microseconds min,
                                             std::chrono::microseconds max);

/// The perturbation of run `run` when runs take `perturbations` in turn
/// (none for an empty list).
Perturbation perturbation_for_run(std::uint64_t run, const std::vector<Perturbation>& perturbations);

/// The bins a hunt splits its delay range into, and the most a summary may name.
inline constexpr std::size_t kHuntBins = 10;
inline constexpr std::uint64_t kMaxHuntBins = 1000;
/// How long a hunt without --runs or --duration looks before it gives up.
inline constexpr std::chrono::minutes kHuntGiveUpAfter{10};
/// A hunt's --hook-delay range when none is given: two pulses.
inline constexpr std::chrono::microseconds kHuntDelayMax = 2 * kListenerPulse;

/// True when run `run` belongs to shard `index` of `total`: run mod total == index.
bool run_in_shard(std::uint64_t run, std::uint64_t total, std::uint64_t index);

/// How a hunt draws its delays and when it stops.
struct HuntPlan {
  std::uint64_t seed = 0;
  std::size_t bins = 10;  ///< The delay range split into this many.
  /// Stop starting runs at the first exactly-once violation (a hunt
  /// without --runs or --duration) ...
  bool stop_at_violation = false;
  /// ... or, without one, after this long.
  std::chrono::milliseconds give_up_after{0};
};

/// Which runs to make and how.
struct StressPlan {
  std::string tool;
  /// The name the program was started by, as typed (argv[0]): the commands
  /// the reports print begin with it, so that they run as printed.
  std::string program = "stream_hook_race";
  /// Runs 0..runs-1 (global numbers) ...
  std::optional<std::uint64_t> runs;
  /// ... or as many as fit in this time, finishing those in flight.
  std::optional<std::chrono::milliseconds> duration;
  /// Exactly this one run, alone.
  std::optional<std::uint64_t> only_run;
  unsigned jobs = 1;
  bool jobs_automatic = false;  ///< A hunt's ceiling set by the program, not -j.
  /// Stop starting runs once this many have failed.
  std::optional<std::uint64_t> max_fail;
  std::uint64_t shard_total = 1;
  std::uint64_t shard_index = 0;
  std::chrono::microseconds delay_min{50'000};
  std::chrono::microseconds delay_max{50'000};
  /// Taken in turn by run number; empty: none.
  std::vector<Perturbation> perturbations;
  /// A hunt's settings; empty for a plain stress.
  std::optional<HuntPlan> hunt;
  /// Carried into every run's result.
  RunPhase phase = RunPhase::main;
  std::uint32_t round = 0;
  /// Where a failed run's tool state is kept (a folder per run), if anywhere.
  std::optional<std::filesystem::path> artifacts;
  /// Every run records its file trace with this (RaceSettings::file_recorder).
  FileRecorder file_recorder = FileRecorder::off;
};

/// How the whole stress went.
struct StressOutcome {
  std::uint64_t failed = 0;    ///< Runs that ended with a failing verdict.
  bool stopped_early = false;  ///< --max-fail stopped it.
  double seconds = 0;
  /// A hunt's end: it found a violation, or gave up without one.
  bool found_violation = false;
  bool gave_up = false;
  /// A hunt's punctuality: the races it settled on keeping in flight, the
  /// median lateness of a hook check with one in flight and at that number.
  unsigned concurrency = 0;
  std::optional<double> baseline_lateness_ms;
  std::optional<double> lateness_ms;
  GovernorFinding governor_finding;  ///< What found one more in flight too many; none: nothing did.
};

/// The number of runs the plan makes in this shard, when it is known ahead.
std::optional<std::uint64_t> planned_runs(const StressPlan& plan);
