// Runs many races on worker threads and hands each result on as it comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/race_result.h"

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
};

/// Receives each result; called for one result at a time.
using ResultSink = std::function<void(const RaceResult&)>;
/// Called about every `tick` on the calling thread while runs go on.
using TickSink = std::function<void()>;

/// The number of runs the plan makes in this shard, when it is known ahead.
std::optional<std::uint64_t> planned_runs(const StressPlan& plan);

/// Runs the plan on `plan.jobs` threads. Stops starting runs at an
/// interruption, at the failure limit, or when the runs or the time are
/// used up; returns once every run in flight has ended.
StressOutcome run_stress(const StressPlan& plan, const ResultSink& on_result, const TickSink& on_tick,
                         std::chrono::milliseconds tick = std::chrono::milliseconds(200));
