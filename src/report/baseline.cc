/*
 * Picks from a saved summary the violation count that a running stress can be compared with, and
 * throws when the two did not race alike. The recorder of file traces is checked first; then a
 * reproduction, a hunt or the plain counts decides, in that order, and the first one present
 * settles it with no falling back to the next. The helpers throw instead of returning a result, so
 * reaching a return means the settings compared on that path agreed.
 */
#include "report/baseline.h"

#include <stdexcept>

#include <fmt/format.h>

#include "model/delay_bins.h"
#include "report/summary_json.h"
#include "text/text.h"

namespace {

// Callers pass the summary's value before the running stress's: the message calls the first
// "there" and the second "here".
[[noreturn]] void differs(std::string_view setting, const std::string& there, const std::string& here) {
  throw std::runtime_error(fmt::format("it measured other settings: {} {} there, {} here", setting, there, here));
}

void check_cell(const ReproductionCell& cell, const BaselineSettings& settings) {
  if (cell.delay_min != settings.delay_min || cell.delay_max != settings.delay_max)
    differs("hook delay", millisecond_range_text(cell.delay_min, cell.delay_max),
            millisecond_range_text(settings.delay_min, settings.delay_max));
  if (cell.perturbation != settings.perturbation)
    differs("perturbation", std::string(perturbation_name(cell.perturbation)),
            std::string(perturbation_name(settings.perturbation)));
  if (cell.jobs != settings.jobs) differs("races in flight", std::to_string(cell.jobs), std::to_string(settings.jobs));
}

}  // namespace

ViolationCount baseline_from_summary(const StressSummary& summary, const BaselineSettings& settings) {
  if (!summary.file_trace.empty() && summary.file_trace != settings.file_trace)
    differs("file trace", summary.file_trace, settings.file_trace);
  if (summary.reproduction) {
    // The interrupted case is told apart first, because a missing reproducer alone would also
    // match the next check and be reported as no violation. An interrupted reproduction that did
    // end with a reproducer is still used.
    if (!summary.reproduction->reproducer && summary.reproduction->interrupted)
      throw std::runtime_error("its reproduction was interrupted before it measured: there is nothing to compare with");
    if (!summary.reproduction->reproducer)
      throw std::runtime_error("its reproduction measured no violation: there is nothing to compare with");
    const Reproducer& reproducer = *summary.reproduction->reproducer;
    check_cell(reproducer.cell, settings);
    return reproducer.measured;
  }
  if (summary.hunt) {
    // A hunt's cell: one bin of its map, at one perturbation. Its runs were
    // raced at whatever concurrency the hunt kept, so jobs are not compared.
    const DelayBins bins = hunt_bins(summary);
    // Both edges must match exactly. With bins of 0..2 and 2..4 ms, a range of 0..4 ms matches
    // neither, though it spans two whole bins.
    for (std::size_t bin = 0; bin < summary.hunt->bins; ++bin) {
      if (bin_lower(bins, bin) != settings.delay_min || bin_upper(bins, bin) != settings.delay_max) continue;
      auto found = summary.hunt->cells.find({settings.perturbation, bin});
      if (found == summary.hunt->cells.end())
        throw std::runtime_error(fmt::format("its hunt raced no run at {} with perturbation {}",
                                             millisecond_range_text(settings.delay_min, settings.delay_max),
                                             perturbation_name(settings.perturbation)));
      return violation_count(found->second);
    }
    throw std::runtime_error(fmt::format("no bin of its hunt's map is {}: its bins are {} wide from {}",
                                         millisecond_range_text(settings.delay_min, settings.delay_max),
                                         millisecond_text(bin_upper(bins, 0) - bin_lower(bins, 0)) + " ms",
                                         millisecond_text(summary.hook_delay_min) + " ms"));
  }
  if (summary.jobs != settings.jobs)
    differs("races in flight", std::to_string(summary.jobs), std::to_string(settings.jobs));
  if (summary.perturbations.size() > 1)
    throw std::runtime_error("it raced several perturbations in turn, this stress one");
  ReproductionCell cell{summary.hook_delay_min, summary.hook_delay_max,
                        summary.perturbations.empty() ? Perturbation::none : summary.perturbations.front(),
                        static_cast<unsigned>(summary.jobs)};
  check_cell(cell, settings);
  const ViolationCount count = violation_count(summary.counts);
  // Without a counted run there is no rate to compare.
  if (count.runs == 0) throw std::runtime_error("it completed no run that says something of the race");
  return count;
}
