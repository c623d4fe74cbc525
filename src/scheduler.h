// Runs many races on worker threads and hands each result on as it comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "race_result.h"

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
  /// Stop starting runs once this many have failed.
  std::optional<std::uint64_t> max_fail;
  std::uint64_t shard_total = 1;
  std::uint64_t shard_index = 0;
  std::chrono::milliseconds delay_min{50};
  std::chrono::milliseconds delay_max{50};
  /// Where a failed run's tool state is kept (a folder per run), if anywhere.
  std::optional<std::filesystem::path> artifacts;
};

/// How the whole stress went.
struct StressOutcome {
  std::uint64_t failed = 0;    ///< Runs that ended with a failing verdict.
  bool stopped_early = false;  ///< --max-fail stopped it.
  double seconds = 0;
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
