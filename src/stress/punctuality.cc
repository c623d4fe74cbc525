#include "stress/punctuality.h"

#include <algorithm>

namespace {

double median(std::vector<double> values) {
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

void move_to(PunctualityGovernor& governor, unsigned limit) {
  governor.window.clear();
  if (limit == governor.limit) return;
  governor.limit = limit;
  ++governor.epoch;
}

}  // namespace

PunctualityGovernor make_punctuality_governor(unsigned most, double tolerance_ms) {
  PunctualityGovernor governor;
  governor.most = std::max(1u, most);
  governor.tolerance_ms = tolerance_ms;
  return governor;
}

double punctuality_tolerance_ms(double bin_width_ms) { return std::max(1.0, bin_width_ms); }

void observe_lateness(PunctualityGovernor& governor, std::uint64_t epoch, double lateness_ms) {
  if (epoch != governor.epoch) return;
  governor.window.push_back(lateness_ms);
  // As many samples as races in flight, so each judgement sees them all crowd.
  if (governor.window.size() < std::max<std::size_t>(kPunctualitySamples, governor.limit)) return;
  const double late = median(governor.window);
  if (!governor.baseline_ms) {
    governor.baseline_ms = late;
    governor.lateness_ms = late;
    move_to(governor, std::min(governor.most, 2u));
    return;
  }
  const unsigned limit = governor.limit;
  if (late <= *governor.baseline_ms + governor.tolerance_ms) {
    governor.best_on_time = limit;
    governor.lateness_ms = late;
    if (governor.too_many && *governor.too_many <= limit) governor.too_many.reset();
    // Doubling until a limit is found late, then halving the gap to it.
    unsigned next = governor.too_many ? limit + (*governor.too_many - limit) / 2 : limit * 2;
    move_to(governor, std::clamp(next, limit, governor.most));
    return;
  }
  governor.too_many = limit;
  if (limit > governor.best_on_time) {
    move_to(governor, governor.best_on_time);
  } else {
    // Late where it was on time before: the machine got busier.
    governor.best_on_time = std::max(1u, limit / 2);
    move_to(governor, governor.best_on_time);
  }
}
