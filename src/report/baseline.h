// A stress compared with what was measured before at the same settings
// (--baseline V/N or --baseline SUMMARY.json): has the violation rate
// dropped significantly?
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "model/fix_comparison.h"
#include "model/race_result.h"
#include "model/stress_summary.h"

/// The settings a stress races at, as far as a baseline must match them.
struct BaselineSettings {
  std::chrono::microseconds delay_min{0};
  std::chrono::microseconds delay_max{0};
  Perturbation perturbation = Perturbation::none;
  unsigned jobs = 1;
  std::string file_trace = "off";  ///< The recorder this stress's runs use, as summaries name it.
};

/// The baseline a summary holds for `settings`: its reproduction's best
/// cell, or a plain stress's counts, or a hunt's cell whose bin is exactly
/// the delay range, raced with the same recorder of file traces (one may
/// move the race; a summary that does not say is taken as it is). Throws std::runtime_error with one line naming what
/// differs when the summary measured other settings.
ViolationCount baseline_from_summary(const StressSummary& summary, const BaselineSettings& settings);
