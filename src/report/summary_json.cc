/*
 * Turns a stress's summary into JSON and back, and merges the summaries of its shards into one.
 * Writing goes through to_json, which a reporter calls when the stress ends. Reading first walks
 * the text within limits, then parses it, then lets summary_from_json check the fields as it fills
 * the summary, throwing at the first that does not hold. The runs are counted in total, by delay
 * bucket and by hunt cell, and reading adds the parts up again to keep them in step with the
 * total. Merging needs shards that agree on their settings and together cover each index once; it
 * returns a mismatch as text instead of throwing it.
 */
#include "report/summary_json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/fd.h"
#include "platform/interruption.h"
#include "model/race_settings.h"
#include "report/reproduction_json.h"
#include "model/stress_plan.h"
#include "model/stress_plan.h"
#include "text/text.h"

namespace {

using json = nlohmann::json;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Being noreturn, it lets callers use a value right after the check that refuses it, as
// delay_field does with its optional.
[[noreturn]] void bad(std::string_view what) { throw std::runtime_error(fmt::format("bad summary: {}", what)); }

// A value built in memory holds signed integers, one parsed from text unsigned ones.
bool is_whole(const json& value) {
  // The unsigned test comes first so that a parsed value above the signed maximum counts as whole;
  // read as signed it would turn negative.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

/// Adds `from` to `into`; false, leaving `into` as it was, where a count would overflow.
bool add_counts(ClassCounts& into, const ClassCounts& from) {
  // The sums are built aside and copied over only once all of them fit, which is what leaves
  // `into` untouched on failure.
  ClassCounts sum;
  for (RaceClass race_class : kRaceClasses) {
    std::optional<std::uint64_t> count = checked_sum(into[race_class], from[race_class]);
    if (!count) return false;
    sum[race_class] = *count;
  }
  // Each class may fit on its own while their total does not; the total must fit too, because it
  // is written and checked as 'runs_done'.
  if (!total_of(sum)) return false;
  into = sum;
  return true;
}

// Writes a class with a count of zero as well, since counts_from refuses an object that lacks one.
json counts_json(const ClassCounts& counts) {
  json object = json::object();
  for (RaceClass race_class : kRaceClasses) object[std::string(class_name(race_class))] = counts[race_class];
  return object;
}

// The reference points into `object`, so it is good only while that value lives. `context` is the
// path before the name, such as "shard.", and serves the message alone.
const json& field(const json& object, std::string_view context, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end()) bad(fmt::format("'{}{}' is missing", context, name));
  return *found;
}

// Both bounds are inclusive, and the message names only those that differ from the defaults: 1 to
// unlimited reads "must be a whole number of at least 1".
std::uint64_t whole(const json& object, std::string_view context, std::string_view name, std::uint64_t at_least = 0,
                    std::uint64_t at_most = std::numeric_limits<std::uint64_t>::max()) {
  const json& value = field(object, context, name);
  // is_whole has to come first: on a string, get would throw nlohmann's own type error, and a
  // negative number would wrap to a huge unsigned one and pass the lower bound.
  if (!is_whole(value) || value.get<std::uint64_t>() < at_least || value.get<std::uint64_t>() > at_most)
    bad(fmt::format("'{}{}' must be a whole number{}{}", context, name,
                    at_least > 0 ? fmt::format(" of at least {}", at_least) : "",
                    at_most < std::numeric_limits<std::uint64_t>::max() ? fmt::format(" of at most {}", at_most) : ""));
  return value.get<std::uint64_t>();
}

std::uint64_t as_whole(std::chrono::milliseconds limit) { return static_cast<std::uint64_t>(limit.count()); }

/// A delay in milliseconds from the file, to the microsecond, or nothing
/// when it is not a number from 0 to kMaxHookDelay.
std::optional<microseconds> delay_from(const json& value) {
  const auto limit = microseconds(kMaxHookDelay).count();
  // Whole milliseconds stay in integers throughout. The limit is compared before the
  // multiplication, so the product with 1000 cannot overflow.
  if (is_whole(value)) {
    const std::uint64_t ms = value.get<std::uint64_t>();
    if (ms > as_whole(kMaxHookDelay)) return std::nullopt;
    return microseconds(static_cast<microseconds::rep>(ms) * 1000);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double ms = value.get<double>();
  // Compared before it is converted: a huge double does not fit the integer.
  if (!std::isfinite(ms) || ms < 0 || ms * 1000 > static_cast<double>(limit)) return std::nullopt;
  // Rounds to the nearest microsecond instead of cutting off, so 1.2346 ms becomes 1235 us, and a
  // double just below the value that was written still gives that value back.
  return microseconds(std::llround(ms * 1000));
}

// Like whole, but for delays: turns the empty result of delay_from into an error that names the
// field.
microseconds delay_field(const json& object, std::string_view context, std::string_view name) {
  std::optional<microseconds> delay = delay_from(field(object, context, name));
  if (!delay)
    bad(fmt::format("'{}{}' must be a number of milliseconds from 0 to {}", context, name, kMaxHookDelay.count()));
  return *delay;
}

// Reads top-level fields only, hence no context in its messages.
std::string text(const json& object, std::string_view name) {
  const json& value = field(object, "", name);
  if (!value.is_string()) bad(fmt::format("'{}' must be a string", name));
  return value.get<std::string>();
}

const json& object_field(const json& object, std::string_view context, std::string_view name) {
  const json& value = field(object, context, name);
  if (!value.is_object()) bad(fmt::format("'{}{}' must be an object", context, name));
  return value;
}

// Demands exactly the known classes: the first loop fails on a missing one, the second on a key
// that names none. A misspelt class is therefore an error and not a silent zero.
ClassCounts counts_from(const json& object, const std::string& context) {
  ClassCounts counts;
  for (RaceClass race_class : kRaceClasses) counts[race_class] = whole(object, context, class_name(race_class));
  for (const auto& [key, value] : object.items())
    if (!class_from_name(key)) bad(fmt::format("'{}{}' is not a class", context, key));
  return counts;
}

// The cast to a signed count is sound only for a bounded value; the caller limits it to
// kMaxDuration first.
milliseconds ms(std::uint64_t count) { return milliseconds(static_cast<milliseconds::rep>(count)); }

// Words the length of a stress for the message in disagreement. With neither runs nor a duration
// it was a hunt that ran until its first violation.
std::string runs_or_duration_text(const StressSummary& summary) {
  if (summary.runs_requested) return fmt::format("{} runs", *summary.runs_requested);
  if (summary.duration) return fmt::format("{} ms", summary.duration->count());
  return "until the first violation";
}

// The first setting in which `other` differs from `first`, as an error.
std::string disagreement(const StressSummary& first, const StressSummary& other) {
  auto differ = [&](std::string_view setting, const std::string& a, const std::string& b) {
    return fmt::format("cannot merge: shard {} and shard {} differ in {} ('{}' and '{}')", first.shard_index,
                       other.shard_index, setting, a, b);
  };
  // The checks return at the first difference, and an empty string at the end means the two can be
  // merged. Jobs, seconds and a hunt's seed are not compared, because merge_summaries has a rule
  // for combining each of them.
  if (first.program_version != other.program_version)
    return differ("program version", first.program_version, other.program_version);
  if (first.tool != other.tool) return differ("tool", first.tool, other.tool);
  if (first.file_trace != other.file_trace) return differ("file trace", first.file_trace, other.file_trace);
  if (first.runs_requested != other.runs_requested || first.duration != other.duration)
    return differ("runs or duration", runs_or_duration_text(first), runs_or_duration_text(other));
  if (first.hook_delay_min != other.hook_delay_min || first.hook_delay_max != other.hook_delay_max)
    return differ(
        "hook delay",
        fmt::format("{}..{}", millisecond_text(first.hook_delay_min), millisecond_text(first.hook_delay_max)),
        fmt::format("{}..{}", millisecond_text(other.hook_delay_min), millisecond_text(other.hook_delay_max)));
  // The lists are compared in order, so the same perturbations listed in another order count as a
  // difference.
  if (first.perturbations != other.perturbations) {
    auto names = [](const std::vector<Perturbation>& perturbations) {
      std::vector<std::string_view> list;
      for (Perturbation perturbation : perturbations) list.push_back(perturbation_name(perturbation));
      return fmt::format("{}", fmt::join(list, ","));
    };
    return differ("perturbations", names(first.perturbations), names(other.perturbations));
  }
  // Once this passes, both summaries have a hunt or neither has; the next check and the merging of
  // cells rely on that to read the other's hunt without asking.
  if (first.hunt.has_value() != other.hunt.has_value())
    return differ("mode", first.hunt ? "hunt" : "stress", other.hunt ? "hunt" : "stress");
  if (first.hunt && first.hunt->bins != other.hunt->bins)
    return differ("hunt bins", std::to_string(first.hunt->bins), std::to_string(other.hunt->bins));
  if (first.shard_total != other.shard_total)
    return differ("shard total", std::to_string(first.shard_total), std::to_string(other.shard_total));
  return "";
}

json readings_json(const ReadingTally& tally) {
  json counts = json::object();
  for (const auto& [id, count] : tally.counts) counts[std::string(reading_row(id).name)] = count;
  return {{"violations", tally.violations}, {"counts", std::move(counts)}};
}

/// The tally of a summary whose counts are `counts`: each violation read
/// once, and no more violations read than the counts hold.
ReadingTally readings_from(const json& object, const ClassCounts& counts) {
  ReadingTally tally;
  // The upper bound comes from the class counts, so a file cannot claim more violations read than
  // its runs had.
  tally.violations = whole(object, "readings.", "violations", 0, class_rates(counts).violations);
  const json& by_reading = object_field(object, "readings.", "counts");
  std::uint64_t sum = 0;
  for (const auto& [key, value] : by_reading.items()) {
    const std::optional<ReadingId> id = reading_from_name(key);
    if (!id) bad(fmt::format("'readings.counts.{}' is not a reading", key));
    const std::uint64_t count = whole(by_reading, "readings.counts.", key);
    // checked_sum runs before the addition, so the running sum never wraps. With 3 violations and
    // two readings of 2 each, the second brings the sum to 4 and is refused here; a sum that stays
    // below 3 is refused after the loop.
    if (!checked_sum(sum, count) || (sum += count) > tally.violations)
      bad("'readings.counts' add up to more than 'readings.violations'");
    // A zero is accepted but not stored, so a reading that is listed with 0 and one that is left
    // out give the same tally.
    if (count > 0) tally.counts[*id] = count;
  }
  if (sum != tally.violations) bad("'readings.counts' do not add up to 'readings.violations'");
  return tally;
}

/// Adds `from` to `into`; false where a count would overflow.
bool add_readings(std::optional<ReadingTally>& into, const ReadingTally& from) {
  // An empty `into` starts from a zero tally, so the first shard with readings is added like the
  // later ones. The work is done on a copy, and `into` changes only when everything fits.
  ReadingTally sum = into.value_or(ReadingTally{});
  const std::optional<std::uint64_t> violations = checked_sum(sum.violations, from.violations);
  if (!violations) return false;
  sum.violations = *violations;
  for (const auto& [id, count] : from.counts) {
    const std::optional<std::uint64_t> total = checked_sum(sum.counts[id], count);
    if (!total) return false;
    sum.counts[id] = *total;
  }
  into = std::move(sum);
  return true;
}

}  // namespace

// Whole milliseconds are written as integers and the rest as fractions: 2000 us gives 2 and 2500
// us gives 2.5. delay_from takes both forms back to the same microsecond.
json delay_json(microseconds delay) {
  if (delay.count() % 1000 == 0) return delay.count() / 1000;
  return static_cast<double>(delay.count()) / 1000.0;
}

// Optional parts are left out when absent, not written as null, because the reader decides by
// whether the key is there. The rates are computed from the summary here; summary_from_json does
// not read them back, but it does check 'runs_done' against the counts.
json to_json(const StressSummary& summary) {
  const SummaryRates rates = summary_rates(summary);
  json out = json::object();
  out["version"] = kSummaryVersion;
  out["program_version"] = summary.program_version;
  out["tool"] = summary.tool;
  out["shard"] = {{"index", summary.shard_index}, {"total", summary.shard_total}};
  if (summary.runs_requested) out["runs_requested"] = *summary.runs_requested;
  if (summary.duration) out["duration_ms"] = summary.duration->count();
  out["runs_done"] = rates.runs_done;
  out["jobs"] = summary.jobs;
  out["hook_delay_ms"] = {{"min", delay_json(summary.hook_delay_min)}, {"max", delay_json(summary.hook_delay_max)}};
  json perturbations = json::array();
  for (Perturbation perturbation : summary.perturbations) perturbations.push_back(perturbation_name(perturbation));
  out["perturbations"] = std::move(perturbations);
  if (!summary.file_trace.empty()) out["file_trace"] = summary.file_trace;
  out["counts"] = counts_json(summary.counts);
  // Made an array at once: a default json value is null, and a summary without buckets would then
  // be refused by the reader, which demands an array.
  json buckets = json::array();
  // Measured buckets by their edge, then "none": std::map puts the empty key first.
  for (const auto& [bucket, counts] : summary.delay_buckets)
    if (bucket) buckets.push_back({{"bucket", delay_json(*bucket)}, {"counts", counts_json(counts)}});
  if (auto none = summary.delay_buckets.find(std::nullopt); none != summary.delay_buckets.end())
    buckets.push_back({{"bucket", "none"}, {"counts", counts_json(none->second)}});
  out["delay_buckets"] = std::move(buckets);
  if (summary.hunt) {
    json hunt = {{"bins", summary.hunt->bins}};
    if (summary.hunt->seed) hunt["seed"] = *summary.hunt->seed;
    // What was kept in flight is written inside the hunt, so a summary without a hunt does not
    // carry it.
    if (summary.kept) {
      const GovernorFinding& because = summary.kept->because;
      json kept = {{"in_flight", summary.kept->in_flight}, {"limit", governor_limit_name(because.limit)}};
      // With no limit found there is nothing to measure, so the three fields are left out; the
      // reader asks for them under the same condition.
      if (because.limit != GovernorLimit::none) {
        kept["at"] = because.at;
        kept["measure"] = because.measure;
        kept["runs"] = because.runs;
      }
      hunt["kept"] = std::move(kept);
    }
    json cells = json::array();
    for (const auto& [cell, counts] : summary.hunt->cells)
      cells.push_back(
          {{"perturbation", perturbation_name(cell.first)}, {"bin", cell.second}, {"counts", counts_json(counts)}});
    hunt["cells"] = std::move(cells);
    out["hunt"] = std::move(hunt);
  }
  out["failure_rate"] = rates.failure_rate;
  out["failure_rate_interval"] = {
      {"confidence", 0.95}, {"lower", rates.failure_interval.lower}, {"upper", rates.failure_interval.upper}};
  out["exactly_once_violation_rate"] = rates.violation_rate;
  out["total_seconds"] = summary.total_seconds;
  out["races_per_second"] = rates.races_per_second;
  if (summary.reproduction) out["reproduction"] = reproduction_json(*summary.reproduction);
  if (summary.baseline) out["baseline"] = baseline_json(*summary.baseline);
  if (summary.readings) out["readings"] = readings_json(*summary.readings);
  return out;
}

// Throws at the first field that does not hold and never returns a half-filled summary. The order
// matters in places: the delay range is read before the buckets, and the counts before the
// buckets, cells and readings that are checked against them.
StressSummary summary_from_json(const json& in) {
  if (!in.is_object()) bad("not a JSON object");
  // Checked before the version, so that the other kind of summary gets a message saying where it
  // belongs and not one about a missing or unsupported field.
  if (const auto kind = in.find("kind"); kind != in.end() && *kind == "interleave")
    bad("an interleave summary, not a stress's: --interleave --baseline takes it");
  const json& version = field(in, "", "version");
  if (!version.is_number_integer() || version.get<std::int64_t>() != kSummaryVersion)
    bad(fmt::format("version {} is not supported (this program reads version {})", version.dump(), kSummaryVersion));

  StressSummary summary;
  summary.program_version = text(in, "program_version");
  summary.tool = text(in, "tool");
  const json& shard = object_field(in, "", "shard");
  summary.shard_total = whole(shard, "shard.", "total", 1);
  summary.shard_index = whole(shard, "shard.", "index");
  // Indexes count from 0, so of 4 shards the last is 3. merge_summaries relies on this bound when
  // it works out how many shards are missing.
  if (summary.shard_index >= summary.shard_total)
    bad(fmt::format("shard index {} is not below the shard total {}", summary.shard_index, summary.shard_total));
  const bool has_runs = in.contains("runs_requested");
  const bool has_duration = in.contains("duration_ms");
  // A hunt without either ran until its first violation.
  if (has_runs && has_duration) bad("exactly one of 'runs_requested' and 'duration_ms' must be given");
  if (!has_runs && !has_duration && !in.contains("hunt"))
    bad("exactly one of 'runs_requested' and 'duration_ms' must be given, or 'hunt'");
  if (has_runs) summary.runs_requested = whole(in, "", "runs_requested", 1);
  if (has_duration) summary.duration = ms(whole(in, "", "duration_ms", 1, as_whole(kMaxDuration)));
  summary.jobs = whole(in, "", "jobs", 1);
  const json& delay = object_field(in, "", "hook_delay_ms");
  summary.hook_delay_min = delay_field(delay, "hook_delay_ms.", "min");
  summary.hook_delay_max = delay_field(delay, "hook_delay_ms.", "max");
  if (summary.hook_delay_min > summary.hook_delay_max) bad("'hook_delay_ms.min' is above 'hook_delay_ms.max'");
  if (in.contains("perturbations")) {
    const json& perturbations = field(in, "", "perturbations");
    // The size is checked before the names are read, so an overlong array is refused without going
    // through it.
    if (!perturbations.is_array() || perturbations.size() > std::size(kPerturbations))
      bad(fmt::format("'perturbations' must be an array of at most {} names", number_words(kPerturbationCount)));
    for (const json& name : perturbations) {
      std::optional<Perturbation> perturbation =
          name.is_string() ? perturbation_from_name(name.get<std::string>()) : std::nullopt;
      if (!perturbation) bad(fmt::format("perturbation {} is not {}", name.dump(), perturbation_choices()));
      summary.perturbations.push_back(*perturbation);
    }
  }
  if (in.contains("file_trace")) {
    summary.file_trace = text(in, "file_trace");
    if (summary.file_trace != "fanotify" && summary.file_trace != "ptrace" && summary.file_trace != "off")
      bad("'file_trace' must be \"fanotify\", \"ptrace\" or \"off\"");
  }
  summary.counts = counts_from(object_field(in, "", "counts"), "counts.");
  const std::uint64_t runs_done = whole(in, "", "runs_done");
  const std::optional<std::uint64_t> total = total_of(summary.counts);
  if (!total) bad("the counts add up to more than 2^64");
  // 'runs_done' repeats what the counts already say; an edit to one without the other is caught
  // here.
  if (runs_done != *total) bad(fmt::format("'runs_done' is {} but the counts add up to {}", runs_done, *total));

  const json& buckets = field(in, "", "delay_buckets");
  if (!buckets.is_array()) bad("'delay_buckets' must be an array");
  ClassCounts bucket_sum;
  for (const json& entry : buckets) {
    if (!entry.is_object()) bad("a 'delay_buckets' entry must be an object");
    const json& edge = field(entry, "delay_buckets[].", "bucket");
    DelayBucket bucket;
    if (edge.is_number()) {
      bucket = delay_from(edge);
      if (!bucket || *bucket > summary.hook_delay_max)
        bad(fmt::format("delay bucket {} is above the range's end", edge.dump()));
      // An edge is valid only if it falls into the bucket it names: the delay is put through
      // delay_bucket with the file's own range and must come back unchanged. A delay inside a
      // bucket but not its edge comes back as another value and is refused.
      if (delay_bucket(static_cast<double>(bucket->count()) / 1000, summary.hook_delay_min, summary.hook_delay_max) !=
          bucket)
        bad(fmt::format("{} ms is not a delay bucket of the range {}..{} ms", millisecond_text(*bucket),
                        millisecond_text(summary.hook_delay_min), millisecond_text(summary.hook_delay_max)));
    } else if (edge != "none") {
      bad(fmt::format("delay bucket {} is neither a number nor \"none\"", edge.dump()));
    }
    // Compared after rounding to the microsecond, so 1 and 1.0001 are the same bucket twice. For
    // "none" the key is the empty optional, which can also appear once.
    if (summary.delay_buckets.contains(bucket)) bad(fmt::format("delay bucket {} appears twice", edge.dump()));
    const ClassCounts counts =
        counts_from(object_field(entry, "delay_buckets[].", "counts"), "delay_buckets[].counts.");
    if (!add_counts(bucket_sum, counts)) bad("the delay buckets add up to more than 2^64");
    summary.delay_buckets.emplace(bucket, counts);
  }
  // Compared class by class, not just in total: 3 runs of one class moved to another would leave
  // the total right and still fail here.
  if (bucket_sum != summary.counts) bad("the delay buckets do not add up to the counts");

  if (in.contains("hunt")) {
    const json& hunt = object_field(in, "", "hunt");
    HuntMap map;
    // At least one bin is needed, because the highest bin allowed below is bins - 1, which would
    // wrap around for zero.
    map.bins = static_cast<std::size_t>(whole(hunt, "hunt.", "bins", 1, kMaxHuntBins));
    if (hunt.contains("seed")) map.seed = whole(hunt, "hunt.", "seed");
    if (hunt.contains("kept")) {
      const json& kept = object_field(hunt, "hunt.", "kept");
      KeptInFlight in_flight;
      in_flight.in_flight = static_cast<unsigned>(whole(kept, "hunt.kept.", "in_flight", 1, kMaxJobs));
      const json& limit = field(kept, "hunt.kept.", "limit");
      const std::optional<GovernorLimit> named =
          limit.is_string() ? governor_limit_from_name(limit.get<std::string>()) : std::nullopt;
      if (!named) bad("'hunt.kept.limit' must name what held the races in flight");
      in_flight.because.limit = *named;
      // For a limit of none the finding's other fields keep their defaults, and such keys in the
      // file are not looked at.
      if (*named != GovernorLimit::none) {
        in_flight.because.at = static_cast<unsigned>(whole(kept, "hunt.kept.", "at", 1, kMaxJobs));
        in_flight.because.runs = static_cast<std::size_t>(whole(kept, "hunt.kept.", "runs"));
        const json& measure = field(kept, "hunt.kept.", "measure");
        if (!measure.is_number() || !std::isfinite(measure.get<double>()))
          bad("'hunt.kept.measure' must be a finite number");
        in_flight.because.measure = measure.get<double>();
      }
      summary.kept = in_flight;
    }
    const json& cells = field(hunt, "hunt.", "cells");
    if (!cells.is_array()) bad("'hunt.cells' must be an array");
    ClassCounts cell_sum;
    for (const json& entry : cells) {
      if (!entry.is_object()) bad("a 'hunt.cells' entry must be an object");
      const json& name = field(entry, "hunt.cells[].", "perturbation");
      std::optional<Perturbation> perturbation =
          name.is_string() ? perturbation_from_name(name.get<std::string>()) : std::nullopt;
      if (!perturbation) bad(fmt::format("perturbation {} is not {}", name.dump(), perturbation_choices()));
      const auto bin = static_cast<std::size_t>(whole(entry, "hunt.cells[].", "bin", 0, map.bins - 1));
      if (map.cells.contains({*perturbation, bin}))
        bad(fmt::format("the hunt's cell {} bin {} appears twice", name.dump(), bin));
      const ClassCounts counts = counts_from(object_field(entry, "hunt.cells[].", "counts"), "hunt.cells[].counts.");
      if (!add_counts(cell_sum, counts)) bad("the hunt's cells add up to more than 2^64");
      map.cells.emplace(std::pair{*perturbation, bin}, counts);
    }
    // As with the buckets, each class has to add up, so a hunt's cells account for the same runs
    // as the summary's counts.
    if (cell_sum != summary.counts) bad("the hunt's cells do not add up to the counts");
    summary.hunt = std::move(map);
  }

  const json& seconds = field(in, "", "total_seconds");
  // Written as a negated comparison so that NaN is refused too; a test for below 0 would let it
  // through.
  if (!seconds.is_number() || !(seconds.get<double>() >= 0)) bad("'total_seconds' must be a number of at least 0");
  summary.total_seconds = seconds.get<double>();
  // The key is tested first because nlohmann's operator[] on a const object requires that the key
  // exists.
  if (in.contains("reproduction")) summary.reproduction = reproduction_from_json(in["reproduction"]);
  if (in.contains("baseline")) summary.baseline = baseline_from_json(in["baseline"]);
  if (in.contains("readings")) summary.readings = readings_from(object_field(in, "", "readings"), summary.counts);
  return summary;
}

namespace {

/// Walks a text's JSON without building it, refusing it at the first value
/// too deep or too many. nlohmann's parser callback would do as much, but
/// it searches an object's members after each one that is an object: a
/// file of many such members would take hours.
class LimitCheck : public json::json_sax_t {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // The parse that follows says what is wrong, as it would without this walk.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Counts a value and throws past the limit; the exception leaves sax_parse and so ends the walk
  // at once.
  bool value() {
    if (++values_ > kMaxSummaryValues) bad(fmt::format("more than {} values", kMaxSummaryValues));
    return true;
  }
  // A container counts as a value as well as a level: [[1]] is 3 values, 2 levels deep. Keys are
  // not counted.
  bool open() {
    if (++depth_ > kMaxSummaryDepth) bad(fmt::format("nested deeper than {} levels", kMaxSummaryDepth));
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

// Reads the text twice: the walk builds nothing, so a text over the limits is refused before
// memory is spent on its values.
json bounded_summary_json(std::string_view text) {
  LimitCheck check;
  // The result is dropped on purpose: on malformed text it is false, and the parse on the next
  // line then throws the error with its position.
  json::sax_parse(text, &check);
  return json::parse(text);
}

// Malformed JSON comes out as nlohmann's parse_error, which is not a std::runtime_error; limits
// and bad fields come out as the latter. A caller has to catch both, or std::exception.
StressSummary summary_from_text(std::string_view text) { return summary_from_json(bounded_summary_json(text)); }

// Refuses to read past kMaxSummaryBytes. The message of a system error is reworded without the
// path, so the caller has to say which file it was.
std::string read_summary_file(const std::filesystem::path& path) {
  try {
    return read_regular_file(path, kMaxSummaryBytes);
  } catch (const std::system_error& error) {
    throw std::runtime_error("cannot be read: " + error.code().message());
  }
}

// `names` serve only the overflow message and may be shorter than `summaries`; a summary without
// one is called by its shard index. On any error the returned summary is empty and the text is
// set.
MergeResult merge_summaries(std::vector<StressSummary> summaries, const std::vector<std::string>& names) {
  if (summaries.empty()) return {{}, "cannot merge: no summaries"};
  const StressSummary& first = summaries.front();
  std::set<std::uint64_t> shards;
  for (const StressSummary& summary : summaries) {
    if (std::string error = disagreement(first, summary); !error.empty()) return {{}, error};
    if (!shards.insert(summary.shard_index).second)
      return {{}, fmt::format("cannot merge: shard {} of {} is given twice", summary.shard_index, first.shard_total)};
  }
  std::vector<std::string> missing;
  // Stops after 20 missing indexes, so a huge shard total costs no more steps than the shards
  // given plus 20.
  for (std::uint64_t index = 0; index < first.shard_total && missing.size() < 20; ++index)
    if (!shards.contains(index)) missing.push_back(std::to_string(index));
  if (!missing.empty()) {
    // The indexes are distinct and below the total, so the difference is the full number missing,
    // even where the list was cut. Of 4 shards with 0 and 2 given, it is 2, and the message says
    // "shards 1, 3 of 4 missing".
    const std::uint64_t count = first.shard_total - shards.size();
    return {{},
            fmt::format("cannot merge: {} {}{} of {} missing", count == 1 ? "shard" : "shards",
                        fmt::join(missing, ", "), count > missing.size() ? ", ..." : "", first.shard_total)};
  }

  // Starting from a copy brings along the settings on which the shards agree. Whatever the loop
  // adds up must be cleared first, or the first shard would count twice; a new summed field needs
  // a reset here as well.
  StressSummary merged = first;
  merged.shard_index = 0;
  merged.shard_total = 1;
  merged.jobs = 0;
  merged.counts = {};
  merged.delay_buckets.clear();
  if (merged.hunt) merged.hunt->cells.clear();
  merged.total_seconds = 0;
  merged.shards_seconds = 0;
  merged.readings.reset();
  // A reproduction and a baseline belong to the one process that raced them.
  if (summaries.size() > 1) {
    merged.reproduction.reset();
    merged.baseline.reset();
    merged.kept.reset();
  }
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const StressSummary& summary = summaries[i];
    const std::string name = i < names.size() ? names[i] : fmt::format("shard {}", summary.shard_index);
    const std::optional<std::uint64_t> jobs = checked_sum(merged.jobs, summary.jobs);
    // Once something does not fit, the later additions are skipped and the partly filled result is
    // thrown away below. Indexing a bucket or cell not seen yet creates it empty, so shards may
    // have different ones.
    bool fits = jobs && add_counts(merged.counts, summary.counts);
    for (const auto& [bucket, counts] : summary.delay_buckets)
      fits = fits && add_counts(merged.delay_buckets[bucket], counts);
    if (merged.hunt) {
      for (const auto& [cell, counts] : summary.hunt->cells)
        fits = fits && add_counts(merged.hunt->cells[cell], counts);
      // A seed survives only if all shards share it. After a reset it stays empty, since a later
      // shard either has none too or differs again.
      if (merged.hunt->seed != summary.hunt->seed) merged.hunt->seed.reset();
    }
    // A shard written before the readings adds none: the tally says how many violations it read.
    if (summary.readings) fits = fits && add_readings(merged.readings, *summary.readings);
    if (!fits) return {{}, fmt::format("cannot merge: with {} the counts add up to more than 2^64", name)};
    merged.jobs = *jobs;
    // The merged time is that of the longest shard, as if they ran side by side, and the sum is
    // kept apart: shards of 10 s and 12 s give 12 s and 22 s.
    merged.total_seconds = std::max(merged.total_seconds, summary.total_seconds);
    merged.shards_seconds += summary.total_seconds;
  }
  if (summaries.size() > 1) {
    merged.merged_shards = summaries.size();
  } else {
    // A single summary is passed through with the sum it came with, and is not marked as merged.
    merged.shards_seconds = first.shards_seconds;
  }
  return {std::move(merged), ""};
}

namespace {

// Acts only at the end of the stress, when the counts are final; it keeps nothing from the runs
// before.
class SummaryJsonReporter : public Reporter {
 public:
  explicit SummaryJsonReporter(ReportTarget target) : target_(std::move(target)) {}

  void on_finish(const StressEnd& end) override {
    // The report ends in a newline, and the program's interruption is handed to the write along
    // with it.
    write_report(target_, json_text(to_json(end.summary), 2) + "\n", program_interruption());
  }

 private:
  ReportTarget target_;
};

}  // namespace

std::unique_ptr<Reporter> make_summary_json_reporter(const ReportTarget& target) {
  return std::make_unique<SummaryJsonReporter>(target);
}
