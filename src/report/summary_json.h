// The --summary-json file of a stress, and --merge of the files of its
// shards. docs/summary-json.md describes the file.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/baseline.h"
#include "model/race_result.h"
#include "platform/report_file.h"
#include "stress/reproduction.h"
#include "report/reporter.h"
#include "stress/delay_bandit.h"
#include "model/statistics.h"

/// The version of the file layout that to_json writes and summary_from_json reads.
inline constexpr int kSummaryVersion = 1;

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
  /// Taken in turn by run number; a summary without them (older ones) raced none.
  std::vector<Perturbation> perturbations;
  ClassCounts counts;
  std::optional<HuntMap> hunt;  ///< For a hunt only.
  std::map<DelayBucket, ClassCounts> delay_buckets;  ///< Only buckets that got runs.
  double total_seconds = 0;                          ///< Wall time of the stress.
  /// The reproduction that followed a violation; its runs are in none of the counts above.
  std::optional<Reproduction> reproduction;
  /// This stress against --baseline.
  std::optional<BaselineComparison> baseline;

  bool operator==(const StressSummary&) const = default;
};

/// The rates a summary implies; files carry them, but they are always recomputed.
struct SummaryRates {
  std::uint64_t runs_done = 0;      ///< Every run, interrupted ones included.
  std::uint64_t completed = 0;      ///< Runs not interrupted.
  std::uint64_t failed = 0;         ///< duplicated + lost + crosstalk + error.
  std::uint64_t violations = 0;     ///< duplicated + lost + crosstalk.
  double failure_rate = 0;          ///< failed / completed; 0 without completed runs.
  RateInterval failure_interval;    ///< 95% Clopper-Pearson interval of failure_rate.
  double violation_rate = 0;        ///< (duplicated + lost + crosstalk) / completed.
  double races_per_second = 0;      ///< runs_done / total_seconds; 0 without time.
};

/// Width of the delay buckets for a --hook-delay range: max(1 ms, (max - min) / 10),
/// in whole milliseconds when both ends are, else in whole microseconds.
std::chrono::microseconds delay_bucket_width(std::chrono::microseconds min, std::chrono::microseconds max);

/// The bucket of a measured gap in milliseconds (empty gap: the "none" bucket).
DelayBucket delay_bucket(std::optional<double> gap_ms, std::chrono::microseconds min,
                         std::chrono::microseconds max);

/// A delay as reports write it, in milliseconds: whole ones as an integer
/// (as files before fractional delays had them), else a fraction.
nlohmann::json delay_json(std::chrono::microseconds delay);

/// The bins of a hunt's map over the summary's hook delay range.
DelayBins hunt_bins(const StressSummary& summary);

/// Counts one run: its class, its class within its delay bucket and, for a
/// hunt, within its cell of the map.
void add_result(StressSummary& summary, const RaceResult& result);

/// The rates of a summary, from its counts and time.
SummaryRates summary_rates(const StressSummary& summary);

/// The rates of any counts (a delay bucket, a cell of a hunt's map); no races per second.
SummaryRates class_rates(const ClassCounts& counts);

/// The summary as the --summary-json file holds it.
nlohmann::json to_json(const StressSummary& summary);

/// Reads a --summary-json file's content; throws std::runtime_error naming what is wrong.
StressSummary summary_from_json(const nlohmann::json& json);

/// What a summary file may hold. A real one is at most about a megabyte
/// (a merged hunt of kMaxHuntBins bins over every perturbation, some forty
/// thousand values) and nests five levels deep; within these bounds reading
/// one takes at most about 80 MiB, whatever it holds.
inline constexpr std::size_t kMaxSummaryBytes = std::size_t{16} << 20;
inline constexpr int kMaxSummaryDepth = 64;
inline constexpr std::size_t kMaxSummaryValues = std::size_t{1} << 18;

/// Parses and reads a --summary-json file's text, refusing it as soon as it
/// nests deeper than kMaxSummaryDepth or holds more than kMaxSummaryValues
/// values, before these cost memory; throws std::runtime_error naming what
/// is wrong. The caller bounds the text at kMaxSummaryBytes.
StressSummary summary_from_text(std::string_view text);

/// A merged summary, or why there is none (error not empty).
struct MergeResult {
  StressSummary summary;
  std::string error;
};

/// Combines the summaries of every shard of one stress into the summary of an
/// unsharded stress. They must agree on program version, tool, runs or
/// duration, hook delay range and shard total, and cover each shard once.
/// Jobs add up; total_seconds is the longest shard's, as shards run side by side.
/// Counts that would add up past 2^64 are an error naming the summary, from
/// `names` (the files read) where given.
MergeResult merge_summaries(std::vector<StressSummary> summaries, const std::vector<std::string>& names = {});

/// The --summary-json file as a reporter: written at the end of the stress.
std::unique_ptr<Reporter> make_summary_json_reporter(const ReportTarget& target);
