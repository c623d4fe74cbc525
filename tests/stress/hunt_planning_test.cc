// How a hunt plans its runs, as pure functions of what it has seen: which
// class tells the bandit what, the plain and the hunting planners, and how
// many races the punctuality governor lets run at once.
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "stress/punctuality.h"
#include "stress/run_planner.h"
#include "model/verdict.h"

namespace {

using namespace std::chrono_literals;

/// What one run with each signal must add to its bin's tally.
BinTally tally_of(HuntSignal signal) {
  switch (signal) {
    case HuntSignal::stream_won: return {1, 1, 0, 0};
    case HuntSignal::hook_won: return {1, 0, 1, 0};
    case HuntSignal::violation: return {1, 0, 0, 1};
    case HuntSignal::nothing: return {0, 0, 0, 0};  // Says nothing of where the paths meet.
  }
  return {};
}

TEST(HuntPlanning, EachClassTellsTheBanditWhatItShows) {
  for (const ClassRow& row : kClassTable) {
    BinTally tally;
    tally_result(tally, row.race_class);
    EXPECT_EQ(tally, tally_of(row.hunt)) << row.name;
  }
  // The passes tell the two paths apart; a violation is never a pass.
  BinTally runs;
  for (const ClassRow& row : kClassTable) tally_result(runs, row.race_class);
  EXPECT_TRUE(contested(runs));
  EXPECT_GT(runs.violations, 0u);
}

TEST(HuntPlanning, ATallyCountsManyRunsOfOneSignalAtOnce) {
  for (HuntSignal signal : {HuntSignal::stream_won, HuntSignal::hook_won, HuntSignal::violation, HuntSignal::nothing}) {
    BinTally tally;
    count_in_tally(tally, signal, 3);
    const BinTally one = tally_of(signal);
    EXPECT_EQ(tally, (BinTally{3 * one.runs, 3 * one.stream_first, 3 * one.hook_first, 3 * one.violations}));
  }
}

TEST(HuntPlanning, ThePlainPlannerStepsThroughTheRangeAndThePerturbationsByRunNumber) {
  auto planner = make_fixed_planner(0us, 1000us, {Perturbation::none, Perturbation::listener, Perturbation::hook});
  EXPECT_EQ(planner->choose(0).delay, 0us);
  EXPECT_EQ(planner->choose(3).delay, 300us);
  EXPECT_EQ(planner->choose(10).delay, 1000us);
  EXPECT_EQ(planner->choose(11).delay, 0us);
  EXPECT_EQ(planner->choose(4).perturbation, Perturbation::listener);
  EXPECT_EQ(planner->choose(5).perturbation, Perturbation::hook);
  EXPECT_EQ(make_fixed_planner(50ms, 50ms, {})->choose(7).perturbation, Perturbation::none);
}

/// The delays a hunt planner picks for `runs` runs when every run ends in the class `results` gives it.
std::vector<std::chrono::microseconds> hunt_delays(std::uint64_t seed, int runs,
                                                   RaceClass (*results)(std::chrono::microseconds)) {
  auto planner = make_hunt_planner(DelayBins{0us, 20ms, 10}, {Perturbation::none}, seed);
  std::vector<std::chrono::microseconds> delays;
  for (int run = 0; run < runs; ++run) {
    RaceResult result;
    result.run = static_cast<std::uint64_t>(run);
    result.hook_delay = planner->choose(result.run).delay;
    result.verdict = results(result.hook_delay);
    planner->learn(result);
    delays.push_back(result.hook_delay);
  }
  return delays;
}

/// A tool whose paths collide only below 2 ms, and whose hook check wins below 6 ms.
RaceClass collides_early(std::chrono::microseconds delay) {
  if (delay < 2ms) return RaceClass::duplicated;
  return delay < 6ms ? RaceClass::hook : RaceClass::stream;
}

TEST(HuntPlanning, TheHuntRepeatsItsDelaysForTheSameSeedAndResults) {
  EXPECT_EQ(hunt_delays(42, 200, collides_early), hunt_delays(42, 200, collides_early));
  EXPECT_NE(hunt_delays(42, 200, collides_early), hunt_delays(43, 200, collides_early));
}

TEST(HuntPlanning, TheHuntSpendsItsRunsWhereTheViolationsAre) {
  std::vector<std::chrono::microseconds> delays = hunt_delays(7, 400, collides_early);
  const auto in_first_bin = std::count_if(delays.begin() + 100, delays.end(), [](auto d) { return d < 2ms; });
  // The last 300 runs: a tenth go round the bins, the bandit should give nearly all the rest to the first bin.
  EXPECT_GT(in_first_bin, 200) << in_first_bin;
}

struct ShardCase {
  std::uint64_t total;
  std::uint64_t index;
};

TEST(HuntPlanning, AShardedHuntExploresEveryTenthOfItsOwnRunsWhateverItsIndex) {
  const DelayBins bins{0us, 20ms, 10};
  for (const ShardCase& c : std::vector<ShardCase>{{1, 0}, {10, 0}, {10, 3}, {10, 9}, {4, 1}}) {
    auto planner = make_hunt_planner(bins, {Perturbation::none}, 21);
    int favoured = 0;
    for (std::uint64_t own = 0; own < 300; ++own) {
      RaceResult result;
      // The shard's run numbers, as the scheduler hands them out.
      result.run = c.index + own * c.total;
      result.hook_delay = planner->choose(result.run).delay;
      const std::size_t bin = bin_of(bins, result.hook_delay);
      // Violations in one bin only, so that the bandit's own draws crowd there.
      result.verdict = bin == 7 ? RaceClass::duplicated : RaceClass::stream;
      planner->learn(result);
      if (own % kExplorationPeriod == 0)
        EXPECT_EQ(bin, (own / kExplorationPeriod) % bins.count)
            << "shard " << c.index << " of " << c.total << ", its run " << own;
      else if (own >= 100)
        favoured += bin == 7 ? 1 : 0;
    }
    // Of its last 180 draws that do not explore.
    EXPECT_GT(favoured, 150) << "shard " << c.index << " of " << c.total;
  }
}

struct GovernorCase {
  const char* name;
  unsigned most;
  /// Lateness in ms of each batch of runs; a batch is as many runs as the governor then judges by.
  std::vector<double> batches;
  unsigned expected_limit;
  unsigned expected_best;
  double expected_baseline = 0.2;
};

TEST(HuntPlanning, TheGovernorKeepsAsManyRacesInFlightAsStayOnTime) {
  for (const GovernorCase& c : std::vector<GovernorCase>{
           // Baseline 0.2 ms; on time at 2, 4, 8, 16; -j 16 is the most.
           {"always_on_time", 16, {0.2, 0.2, 0.3, 0.4, 0.5, 0.6}, 16, 16},
           // On time at 2 and 4, late at 8: back to 4, then 6 is tried.
           {"late_at_eight", 32, {0.2, 0.2, 0.2, 5.0, 0.2}, 6, 4},
           // Late at 6 too, on time at 5: settles there.
           {"settles_between", 32, {0.2, 0.2, 0.2, 5.0, 0.2, 5.0, 0.2, 0.2}, 5, 5},
           // Late already at two: stays at one.
           {"one_at_a_time", 32, {0.2, 3.0}, 1, 1},
           // A hunt without -j on two cores (whose ceiling, 128, the options'
           // tests check): doubles from one to it while on time.
           {"automatic_ceiling", 128, {0.2, 0.3, 0.3, 0.4, 0.4, 0.5, 0.5, 0.6, 0.6, 0.6}, 128, 128},
           // -j 1 never has more than one in flight.
           {"single_job", 1, {0.2, 0.2, 0.2}, 1, 1},
           // On time up to 8, the most, then late there: the machine got
           // busier, or one window fell badly: a quarter fewer.
           {"late_where_it_was_on_time", 8, {0.2, 0.2, 0.2, 0.2, 5.0}, 6, 6},
           // Late there again: a quarter fewer again.
           {"late_again_where_it_was_on_time", 8, {0.2, 0.2, 0.2, 0.2, 5.0, 5.0}, 5, 5},
           // Late at two and then at one; once on time again at one, two are tried again.
           {"on_time_again_after_late_at_one", 32, {0.2, 3.0, 3.0, 0.2}, 2, 1},
           // Lateness counts from the baseline: 3.5 and 3.9 ms are within 1 ms
           // of a 3 ms baseline, 4.5 ms is not.
           {"baseline_above_the_tolerance", 32, {3.0, 3.5, 3.9, 4.5}, 4, 4, 3.0},
       }) {
    PunctualityGovernor governor = make_punctuality_governor(c.most, 1.0);
    for (double late : c.batches) {
      const std::uint64_t epoch = governor.epoch;
      const std::size_t batch = std::max<std::size_t>(kPunctualitySamples, governor.limit);
      for (std::size_t i = 0; i < batch; ++i) observe_lateness(governor, epoch, late);
    }
    EXPECT_EQ(governor.limit, c.expected_limit) << c.name;
    EXPECT_EQ(governor.best_on_time, c.expected_best) << c.name;
    EXPECT_DOUBLE_EQ(governor.baseline_ms.value_or(-1), c.expected_baseline) << c.name;
  }
}

TEST(HuntPlanning, TheGovernorIgnoresRunsStartedUnderAnEarlierLimit) {
  PunctualityGovernor governor = make_punctuality_governor(8, 1.0);
  for (std::size_t i = 0; i < kPunctualitySamples; ++i) observe_lateness(governor, 0, 0.2);
  ASSERT_EQ(governor.limit, 2u);
  // Late runs that started while only one was in flight say nothing about two.
  for (int i = 0; i < 20; ++i) observe_lateness(governor, 0, 50.0);
  EXPECT_EQ(governor.limit, 2u);
  EXPECT_TRUE(governor.window.empty());
}

}  // namespace
