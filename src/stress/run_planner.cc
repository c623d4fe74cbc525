/*
 * Settles the hook delay and perturbation of each run, with two planners behind one interface. The
 * fixed planner works out both from the run number and keeps nothing between runs. The hunt
 * planner draws delays from per-bin tallies, which learn fills from finished runs and the next
 * choose reads. Neither planner locks, so its caller must keep choose and learn from overlapping.
 */
#include "stress/run_planner.h"

#include <utility>

#include "model/stress_plan.h"

namespace {

class FixedPlanner : public RunPlanner {
 public:
  FixedPlanner(std::chrono::microseconds min, std::chrono::microseconds max, std::vector<Perturbation> perturbations)
      : min_(min), max_(max), perturbations_(std::move(perturbations)) {}

  RunChoice choose(std::uint64_t run) override {
    return {hook_delay_for_run(run, min_, max_), perturbation_for_run(run, perturbations_)};
  }
  void learn(const RaceResult&) override {}

 private:
  std::chrono::microseconds min_;
  std::chrono::microseconds max_;
  std::vector<Perturbation> perturbations_;
};

class HuntPlanner : public RunPlanner {
 public:
  HuntPlanner(const DelayBins& bins, std::vector<Perturbation> perturbations, std::uint64_t seed)
      : bins_(bins), perturbations_(std::move(perturbations)), seed_(seed), tallies_(bins.count) {}

  RunChoice choose(std::uint64_t run) override {
    // Draws are numbered by calls, not by run: a shard making runs 1, 5 and 9 still uses draws 0,
    // 1 and 2.
    BanditDraw draw = draw_delay(bins_, tallies_, seed_, draws_++);
    return {draw.delay, perturbation_for_run(run, perturbations_)};
  }

  void learn(const RaceResult& result) override {
    // The bin is found again from the delay the result carries, so runs may finish in another
    // order than they were drawn.
    tally_result(tallies_[bin_of(bins_, result.hook_delay)], result.verdict);
  }

 private:
  DelayBins bins_;
  std::vector<Perturbation> perturbations_;
  std::uint64_t seed_;
  std::vector<BinTally> tallies_;
  std::uint64_t draws_ = 0;
};

}  // namespace

void tally_result(BinTally& tally, RaceClass race_class) { count_in_tally(tally, class_row(race_class).hunt); }

std::unique_ptr<RunPlanner> make_fixed_planner(std::chrono::microseconds min, std::chrono::microseconds max,
                                               std::vector<Perturbation> perturbations) {
  return std::make_unique<FixedPlanner>(min, max, std::move(perturbations));
}

std::unique_ptr<RunPlanner> make_hunt_planner(const DelayBins& bins, std::vector<Perturbation> perturbations,
                                              std::uint64_t seed) {
  return std::make_unique<HuntPlanner>(bins, std::move(perturbations), seed);
}
