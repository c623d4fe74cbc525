// How a reproduction spends its budget, with rounds that take exactly the
// time they are given on a clock of the test's own: how long it narrows,
// which cell its measuring round races and where the command's numbers
// come from.
#include "stress/reproduction_phase.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

/// One round as the reproduction asked for it.
struct Asked {
  ReproductionCell cell;
  milliseconds length;
  std::uint64_t stop_at;
  bool measuring;
};

/// A tool that violates in the lower half of every range wider than 5 ms,
/// and most often in ranges up to 5 ms: a round's runs split evenly between
/// its halves, never so often that a command is short enough to end the
/// narrowing; the measuring round's own counts differ from every other's.
struct FakeRounds {
  Clock::time_point now{};
  std::vector<Asked> asked;

  ReproductionRound race(const ReproductionCell& cell, milliseconds length, std::uint64_t stop_at, bool measuring) {
    asked.push_back({cell, length, stop_at, measuring});
    now += length;
    ReproductionRound round;
    round.cell = cell;
    round.measuring = measuring;
    round.seconds = std::chrono::duration<double>(length).count();
    if (measuring) {
      round.lower_half = {5, 20};
      round.upper_half = {4, 20};
    } else if (cell.delay_max <= 5ms) {
      round.lower_half = {5, 20};
      round.upper_half = {5, 20};
    } else {
      round.lower_half = {6, 20};
      round.upper_half = {0, 20};
    }
    round.count = {round.lower_half.violations + round.upper_half.violations, 40};
    return round;
  }
};

Reproduction reproduce(FakeRounds& rounds, const ReproductionCell& start, milliseconds budget) {
  return reproduce_with(
      start, budget,
      [&](const ReproductionCell& cell, std::uint32_t, milliseconds length, std::uint64_t stop_at, bool measuring) {
        return rounds.race(cell, length, stop_at, measuring);
      },
      [&] { return rounds.now; }, nullptr);
}

const ReproductionCell kWide{0ms, 40ms, Perturbation::listener, 4};

// 0..40 ms needs twelve halvings to reach tens of microseconds; at 8 s the
// narrowing runs out of time first, after four rounds of a second each.
TEST(ReproductionPhase, NarrowsForHalfItsBudgetAndMeasuresTheBestCellWithTheRest) {
  FakeRounds rounds;
  const Reproduction reproduction = reproduce(rounds, kWide, 8s);
  ASSERT_EQ(rounds.asked.size(), 5u);
  milliseconds narrowing{0};
  for (std::size_t i = 0; i + 1 < rounds.asked.size(); ++i) {
    EXPECT_FALSE(rounds.asked[i].measuring);
    EXPECT_EQ(rounds.asked[i].length, 1s) << "round " << i;
    EXPECT_EQ(rounds.asked[i].stop_at, kRoundViolations);
    narrowing += rounds.asked[i].length;
  }
  EXPECT_LE(narrowing, 4s);
  EXPECT_EQ(rounds.asked[3].cell.delay_max, 5ms);
  // The measuring round: the rest of the budget, at the cell that did best,
  // not where the narrowing started.
  const Asked& measuring = rounds.asked.back();
  EXPECT_TRUE(measuring.measuring);
  EXPECT_EQ(measuring.length, 4s);
  EXPECT_EQ(measuring.stop_at, kMeasureViolations);
  EXPECT_EQ(measuring.cell, (ReproductionCell{0ms, 5ms, Perturbation::listener, 4}));
  // The command's numbers are the measuring round's alone, not pooled with
  // the narrowing round that chose its cell.
  ASSERT_TRUE(reproduction.reproducer);
  EXPECT_EQ(reproduction.reproducer->cell, measuring.cell);
  EXPECT_EQ(reproduction.reproducer->measured, (ViolationCount{9, 40}));
  EXPECT_FALSE(reproduction.interrupted);
  EXPECT_EQ(reproduction.rounds.size(), 5u);
}

TEST(ReproductionPhase, ABudgetTooShortForARoundRacesNone) {
  FakeRounds rounds;
  const Reproduction reproduction = reproduce(rounds, kWide, 999ms);
  EXPECT_TRUE(rounds.asked.empty());
  EXPECT_FALSE(reproduction.reproducer);
}

}  // namespace
