// What each run of a stress is given: its hook delay and perturbation. The
// scheduler asks for each run as it starts and reports each result back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "stress/delay_bandit.h"
#include "model/race_result.h"

struct RunChoice {
  std::chrono::microseconds delay{0};
  Perturbation perturbation = Perturbation::none;
};

class RunPlanner {
 public:
  virtual ~RunPlanner() = default;
  /// The settings of run `run`; called in the order runs start, one call at a time.
  virtual RunChoice choose(std::uint64_t run) = 0;
  /// A finished run; called one at a time, never during choose.
  virtual void learn(const RaceResult& result) = 0;
};

/// The plain stress: delays by run number (hook_delay_for_run), perturbations in turn.
std::unique_ptr<RunPlanner> make_fixed_planner(std::chrono::microseconds min, std::chrono::microseconds max,
                                               std::vector<Perturbation> perturbations);

/// The hunt: delays drawn by the bandit over `bins` from `seed`, learning
/// from each result; perturbations in turn by run number.
std::unique_ptr<RunPlanner> make_hunt_planner(const DelayBins& bins, std::vector<Perturbation> perturbations,
                                              std::uint64_t seed);

/// What a run tells the bandit about its bin: nothing for an interrupted
/// run or an error, which say nothing about where the paths meet.
void tally_result(BinTally& tally, RaceClass race_class);
