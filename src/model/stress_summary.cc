/*
 * Turns race results into counts, and counts into rates. add_result files each run under its
 * class, its delay bucket and, in a hunt, its map cell, so these counts describe the same runs and
 * must grow together. class_rates and violation_count work from one ClassCounts alone;
 * summary_rates adds the speed, which needs the summary's time.
 */
#include "model/stress_summary.h"

#include <algorithm>
#include <cmath>

using std::chrono::microseconds;
using std::chrono::milliseconds;

std::optional<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::uint64_t> total_of(const ClassCounts& counts) {
  std::optional<std::uint64_t> total = 0;
  // Once a sum overflows, total stays empty and the remaining counts are passed over, so no
  // wrapped number gets out.
  for (std::uint64_t count : counts.by_class)
    if (total) total = checked_sum(*total, count);
  return total;
}

microseconds delay_bucket_width(microseconds min, microseconds max) {
  const microseconds tenth = (max - min) / 10;
  // A range of whole milliseconds keeps whole-millisecond buckets, as
  // summaries written before fractional delays have them.
  const bool whole_ms = min.count() % 1000 == 0 && max.count() % 1000 == 0;
  // The minimum of 1 ms keeps delay_bucket from dividing by zero when min equals max. For 0 to 25
  // ms the tenth is 2.5 ms, floored to 2 ms, so the last edge is 24 ms.
  return std::max(microseconds(milliseconds(1)),
                  whole_ms ? microseconds(std::chrono::floor<milliseconds>(tenth)) : tenth);
}

DelayBucket delay_bucket(std::optional<double> gap_ms, microseconds min, microseconds max) {
  if (!gap_ms || !std::isfinite(*gap_ms)) return std::nullopt;
  const microseconds width = delay_bucket_width(min, max);
  const double last = static_cast<double>((max - min) / width);
  const double gap_us = *gap_ms * 1000;
  // Clamped while still a double, because converting a value outside the integer's range is
  // undefined.
  const double index = std::clamp(
      std::floor((gap_us - static_cast<double>(min.count())) / static_cast<double>(width.count())), 0.0, last);
  return min + width * static_cast<microseconds::rep>(index);
}

DelayBins hunt_bins(const StressSummary& summary) {
  return DelayBins{summary.hook_delay_min, summary.hook_delay_max, summary.hunt ? summary.hunt->bins : 1};
}

void add_result(StressSummary& summary, const RaceResult& result) {
  ++summary.counts[result.verdict];
  const DelayBucket bucket =
      delay_bucket(measured_hook_gap(result.timeline), summary.hook_delay_min, summary.hook_delay_max);
  ++summary.delay_buckets[bucket][result.verdict];
  if (summary.hunt) {
    // The cell goes by the planned delay, the bucket above by the measured gap, so a late hook
    // check moves a run's bucket but not its cell.
    const std::size_t bin = bin_of(hunt_bins(summary), result.hook_delay);
    ++summary.hunt->cells[{result.perturbation, bin}][result.verdict];
  }
  if (is_exactly_once_violation(result.verdict)) {
    if (!summary.readings) summary.readings.emplace();
    // Counted before explain is asked, so a violation without a reading is still in the total.
    ++summary.readings->violations;
    if (const std::optional<Explanation> explanation = explain(result))
      ++summary.readings->counts[explanation->reading];
  }
}

SummaryRates summary_rates(const StressSummary& summary) {
  SummaryRates rates = class_rates(summary.counts);
  if (summary.total_seconds > 0) rates.races_per_second = static_cast<double>(rates.runs_done) / summary.total_seconds;
  return rates;
}

SummaryRates class_rates(const ClassCounts& counts) {
  SummaryRates rates;
  // Summaries are read and merged with checked sums, so this one fits.
  rates.runs_done = total_of(counts).value_or(0);
  for (const ClassRow& row : kClassTable) {
    rates.outcomes[row.outcome] += counts[row.race_class];
    if (row.violation) rates.violations += counts[row.race_class];
  }
  for (const OutcomeRow& row : kOutcomeTable) {
    if (row.counted) rates.completed += rates.outcomes[row.outcome];
    if (row.fails) rates.failed += rates.outcomes[row.outcome];
  }
  // With no completed run this is {0, 1}. An outcome that fails a run must also be a counted one,
  // or failed could exceed completed and clopper_pearson would throw.
  rates.failure_interval = clopper_pearson(rates.failed, rates.completed);
  if (rates.completed > 0) {
    rates.failure_rate = static_cast<double>(rates.failed) / static_cast<double>(rates.completed);
    rates.violation_rate = static_cast<double>(rates.violations) / static_cast<double>(rates.completed);
  }
  return rates;
}

ViolationCount violation_count(const ClassCounts& counts) {
  ViolationCount count;
  for (const ClassRow& row : kClassTable) {
    if (row.hunt == HuntSignal::nothing) continue;
    count.runs += counts[row.race_class];
    if (row.violation) count.violations += counts[row.race_class];
  }
  return count;
}
