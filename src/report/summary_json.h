// The --summary-json file of a stress, and --merge of the files of its
// shards. docs/summary-json.md describes the file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
#include "model/reproduction.h"
#include "report/reporter.h"
#include "model/delay_bins.h"
#include "model/statistics.h"
#include "model/stress_summary.h"

/// The version of the file layout that to_json writes and summary_from_json reads.
inline constexpr int kSummaryVersion = 1;

/// A delay as reports write it, in milliseconds: whole ones as an integer
/// (as files before fractional delays had them), else a fraction.
nlohmann::json delay_json(std::chrono::microseconds delay);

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

/// Parses a summary file's text (a stress's, or another mode's), refusing
/// it as soon as it nests deeper than kMaxSummaryDepth or holds more than
/// kMaxSummaryValues values, before these cost memory; throws
/// std::runtime_error naming what is wrong, or nlohmann's parse error. The
/// caller bounds the text at kMaxSummaryBytes.
nlohmann::json bounded_summary_json(std::string_view text);

/// Parses and reads a --summary-json file's text within the same bounds;
/// throws std::runtime_error naming what is wrong.
StressSummary summary_from_text(std::string_view text);

/// A summary file whole, of at most kMaxSummaryBytes, opened without
/// waiting; throws std::runtime_error ("cannot be read: ...", or what
/// refused it) where it cannot.
std::string read_summary_file(const std::filesystem::path& path);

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
