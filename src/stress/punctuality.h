// How many races a hunt keeps in flight: as many as the machine can run
// while each hook check still starts about when it was planned to. A hook
// check that starts late misses the window the run was meant to probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

/// Runs measured before the baseline or a new limit is judged.
inline constexpr std::size_t kPunctualitySamples = 5;

struct PunctualityGovernor {
  unsigned most = 1;                  ///< --jobs: never more in flight.
  double tolerance_ms = 1;            ///< How much later than the baseline still counts as on time.
  unsigned limit = 1;                 ///< Races that may be in flight now.
  std::uint64_t epoch = 0;            ///< Bumped at each change of limit.
  std::optional<double> baseline_ms;  ///< Median lateness with one race in flight.
  unsigned best_on_time = 1;          ///< The highest limit found on time.
  std::optional<unsigned> too_many;   ///< The lowest limit found late.
  std::optional<double> lateness_ms;  ///< Median lateness at best_on_time, once judged.
  std::vector<double> window;         ///< Lateness of runs started at the current limit.
};

PunctualityGovernor make_punctuality_governor(unsigned most, double tolerance_ms);

/// The lateness a hunt tolerates with bins `bin_width_ms` wide: a bin's
/// width, at least a millisecond, since finer than that a loaded machine's
/// timer slack alone would hold every hunt to one race at a time.
double punctuality_tolerance_ms(double bin_width_ms);

/// Counts the lateness (measured gap minus planned delay) of a run started
/// in `epoch`; runs started under an older limit are ignored. May change
/// `limit` (and then `epoch`).
void observe_lateness(PunctualityGovernor& governor, std::uint64_t epoch, double lateness_ms);
