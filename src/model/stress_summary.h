// What a stress found, as counts per class, per delay bucket and per cell
// of a hunt's map, and the rates they imply.
//
// Delay buckets: runs are grouped by the measured gap between the send's exit
// and the hook check's start (measured_hook_gap). With the --hook-delay range
// MIN..MAX, buckets are `width` = max(1 ms, (MAX - MIN) / 10) wide (whole
// ms for a range of whole ms, else whole us); a gap falls in the bucket whose lower edge is
// MIN + floor((gap - MIN) / width) * width, clamped so that the first bucket
// (MIN) also holds shorter gaps and the last one, the highest edge not above
// MAX, also holds longer ones. Runs whose gap was never measured go to the
// bucket "none". For 0..100 that is 0, 10, ..., 100: one bucket per delay that
// hook_delay_for_run hands out.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/delay_bins.h"
#include "model/fix_comparison.h"
#include "model/governor_finding.h"
#include "model/race_result.h"
#include "model/reproduction.h"
#include "model/statistics.h"
#include "model/trace_reading.h"

/// A number of runs per class.
struct ClassCounts {
  std::array<std::uint64_t, std::size(kRaceClasses)> by_class{};

  std::uint64_t& operator[](RaceClass race_class) { return by_class[static_cast<std::size_t>(race_class)]; }
  std::uint64_t operator[](RaceClass race_class) const { return by_class[static_cast<std::size_t>(race_class)]; }
  bool operator==(const ClassCounts&) const = default;
};

/// A delay bucket: its lower edge, or empty for runs without a measured gap.
using DelayBucket = std::optional<std::chrono::microseconds>;

/// Where a hunt spent its runs: counts by perturbation and by the bin of
/// the planned delay (the summary's hook delay range split into `bins`).
struct HuntMap {
  std::optional<std::uint64_t> seed;  ///< Empty once shards with different seeds are merged.
  std::size_t bins = 1;
  std::map<std::pair<Perturbation, std::size_t>, ClassCounts> cells;  ///< Only cells that got runs.

  bool operator==(const HuntMap&) const = default;
};

/// The races in flight a hunt's governor kept, and what found one more too many.
struct KeptInFlight {
  unsigned in_flight = 1;
  GovernorFinding because;
  bool operator==(const KeptInFlight&) const = default;
};

/// What the stress found against its baseline.
struct BaselineComparison {
  ViolationCount before;
  ViolationCount now;
  FixComparison comparison;
  bool operator==(const BaselineComparison&) const = default;
};

/// What one shard of a stress (or all of them, merged) found.
struct StressSummary {
  std::string program_version;
  std::string tool;  ///< The zarn executable raced.
  std::uint64_t shard_index = 0;
  std::uint64_t shard_total = 1;
  std::optional<std::uint64_t> runs_requested;        ///< Of all shards together; or ...
  std::optional<std::chrono::milliseconds> duration;  ///< ... the --duration.
  std::uint64_t jobs = 1;
  std::chrono::microseconds hook_delay_min{50'000};
  std::chrono::microseconds hook_delay_max{50'000};
  /// Which recorder traced the runs' files: "fanotify" or "off"; empty in
  /// older summaries, which did not say.
  std::string file_trace;
  /// Taken in turn by run number; a summary without them (older ones) raced none.
  std::vector<Perturbation> perturbations;
  ClassCounts counts;
  std::optional<HuntMap> hunt;  ///< For a hunt only.
  /// A hunt's; empty once shards are merged, each having kept its own.
  std::optional<KeptInFlight> kept;
  std::map<DelayBucket, ClassCounts> delay_buckets;  ///< Only buckets that got runs.
  double total_seconds = 0;                          ///< Wall time of the stress.
  /// Of a merge of several shards (never written to a file): how many, and
  /// their times added up; total_seconds is then the longest shard's.
  std::uint64_t merged_shards = 0;
  double shards_seconds = 0;
  /// The reproduction that followed a violation; its runs are in none of the counts above.
  std::optional<Reproduction> reproduction;
  /// This stress against --baseline.
  std::optional<BaselineComparison> baseline;
  /// The readings of its violations; empty where none was read (none
  /// happened, or a summary older than the readings).
  std::optional<ReadingTally> readings;

  bool operator==(const StressSummary&) const = default;
};

/// The rates a summary implies; files carry them, but they are always recomputed.
struct SummaryRates {
  std::uint64_t runs_done = 0;    ///< Every run, interrupted ones included.
  OutcomeCounts outcomes;         ///< Every run, by its class's outcome.
  std::uint64_t completed = 0;    ///< Runs of the outcomes that count toward the rates.
  std::uint64_t failed = 0;       ///< Runs of the outcomes that fail a run.
  std::uint64_t violations = 0;   ///< Runs of the classes that break the exactly-once promise.
  double failure_rate = 0;        ///< failed / completed; 0 without completed runs.
  RateInterval failure_interval;  ///< 95% Clopper-Pearson interval of failure_rate.
  double violation_rate = 0;      ///< violations / completed.
  double races_per_second = 0;    ///< runs_done / total_seconds; 0 without time.
};

/// a + b, or nothing where the sum would not fit.
std::optional<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b);

/// Every run the counts hold, or nothing where the sum would not fit.
std::optional<std::uint64_t> total_of(const ClassCounts& counts);

/// Width of the delay buckets for a --hook-delay range: max(1 ms, (max - min) / 10),
/// in whole milliseconds when both ends are, else in whole microseconds.
std::chrono::microseconds delay_bucket_width(std::chrono::microseconds min, std::chrono::microseconds max);

/// The bucket of a measured gap in milliseconds (empty gap: the "none" bucket).
DelayBucket delay_bucket(std::optional<double> gap_ms, std::chrono::microseconds min, std::chrono::microseconds max);

/// The bins of a hunt's map over the summary's hook delay range.
DelayBins hunt_bins(const StressSummary& summary);

/// Counts one run: its class, its class within its delay bucket and, for a
/// hunt, within its cell of the map.
void add_result(StressSummary& summary, const RaceResult& result);

/// The rates of a summary, from its counts and time.
SummaryRates summary_rates(const StressSummary& summary);

/// The rates of any counts (a delay bucket, a cell of a hunt's map); no races per second.
SummaryRates class_rates(const ClassCounts& counts);

/// The violations among the runs that say something of the race: those
/// whose class tells the hunt something (not cut short, not ended in an
/// error, which may be the machine's fault).
ViolationCount violation_count(const ClassCounts& counts);
