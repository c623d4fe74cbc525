/*
 * Checks how a range of delays is cut into bins, and how a seeded bandit picks a bin and a delay
 * from what each bin's runs have shown. The edge functions are held to fixed numbers first; the
 * tests of drawing then use them to judge what draw_delay returns. The draw number decides the
 * kind of draw: multiples of kExplorationPeriod take the bins in turn, the others follow the
 * tallies. Tests rely on this to steer a draw into a chosen bin or to leave exploration out of a
 * count. A draw is expected to depend on its arguments alone, so draws can be asked for in any
 * order.
 */
#include "stress/delay_bandit.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::microseconds;

// Fills min, max and count by position and checks nothing, so the tests of invalid input can build
// reversed, negative or empty ranges with it too.
DelayBins bins_of(std::int64_t min_us, std::int64_t max_us, std::size_t count) {
  return {microseconds(min_us), microseconds(max_us), count};
}

// Writes the form "0..1003 us in 10". The printers of the case types that hold bins call this
// first and then add their own fields.
void PrintTo(const DelayBins& bins, std::ostream* os) {
  *os << bins.min.count() << ".." << bins.max.count() << " us in " << bins.count;
}

struct EdgeCase {
  DelayBins bins;
  std::vector<std::int64_t> lowers;  ///< Every bin's lower edge in microseconds.
};

// GoogleTest finds this overload through the namespace of EdgeCase. Without it a failing case
// would be shown as raw bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) { PrintTo(c.bins, os); }

class BinEdges : public testing::TestWithParam<EdgeCase> {};

TEST_P(BinEdges, TileTheRangeFromMinToMax) {
  const DelayBins& bins = GetParam().bins;
  // Fatal, because the loop indexes lowers by bin: a case listing too few edges would otherwise be
  // read past its end.
  ASSERT_EQ(GetParam().lowers.size(), bins.count);
  for (std::size_t bin = 0; bin < bins.count; ++bin) {
    EXPECT_EQ(bin_lower(bins, bin).count(), GetParam().lowers[bin]) << "bin " << bin;
    // A bin ends where the next one starts, so no delay falls between two bins or into both. The
    // last bin has no successor and ends at max itself.
    const microseconds upper = bin + 1 == bins.count ? bins.max : microseconds(GetParam().lowers[bin + 1]);
    EXPECT_EQ(bin_upper(bins, bin), upper) << "bin " << bin;
  }
}

// The expected edges are min + (max - min) * bin / count, rounded down. For 0..1003 us in 10 bins,
// bin 4 starts at 4012 / 10 = 401 and bin 7 at 7021 / 10 = 702, so widths vary between 100 and 101
// us. For 0..3 us in 5 bins the edges before rounding are 0, 0.6, 1.2, 1.8 and 2.4, which leaves
// bins 0 and 2 with no width.
INSTANTIATE_TEST_SUITE_P(
    DelayBandit, BinEdges,
    testing::Values(EdgeCase{bins_of(0, 20000, 10), {0, 2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 18000}},
                    // Quarter milliseconds, whole microseconds.
                    EdgeCase{bins_of(0, 12500, 10), {0, 1250, 2500, 3750, 5000, 6250, 7500, 8750, 10000, 11250}},
                    // A remainder of 3 us spread over the bins rather than piled on the last.
                    EdgeCase{bins_of(0, 1003, 10), {0, 100, 200, 300, 401, 501, 601, 702, 802, 902}},
                    EdgeCase{bins_of(40000, 60000, 4), {40000, 45000, 50000, 55000}},
                    EdgeCase{bins_of(0, 60000000, 3), {0, 20000000, 40000000}},
                    // One bin, and a range of a single delay.
                    EdgeCase{bins_of(10000, 30000, 1), {10000}}, EdgeCase{bins_of(5000, 5000, 1), {5000}},
                    // More bins than microseconds: some are empty.
                    EdgeCase{bins_of(0, 3, 5), {0, 0, 1, 1, 2}}));

struct BinOfCase {
  DelayBins bins;
  std::int64_t delay_us;
  std::size_t bin;
};

void PrintTo(const BinOfCase& c, std::ostream* os) {
  PrintTo(c.bins, os);
  *os << ", delay " << c.delay_us;
}

class BinOf : public testing::TestWithParam<BinOfCase> {};

TEST_P(BinOf, FindsTheBinHoldingTheDelayClampedIntoTheRange) {
  EXPECT_EQ(bin_of(GetParam().bins, microseconds(GetParam().delay_us)), GetParam().bin);
}

// Inverting the edge formula by division alone is not enough. In 0..1003 us with 10 bins, 401 * 10
// / 1003 rounds down to 3, yet bin 4 starts at 401, its exact edge of 401.2 having been rounded
// down; the answer must be 4. In 0..3 us with 5 bins, bins 0 and 1 both start at 0, and delay 0
// belongs to bin 1, the one with some width.
INSTANTIATE_TEST_SUITE_P(DelayBandit, BinOf,
                         testing::Values(
                             // Clamped: below min, at max, above max.
                             BinOfCase{bins_of(10000, 20000, 10), 0, 0}, BinOfCase{bins_of(10000, 20000, 10), -5, 0},
                             BinOfCase{bins_of(10000, 20000, 10), 10000, 0},
                             BinOfCase{bins_of(10000, 20000, 10), 20000, 9},
                             BinOfCase{bins_of(10000, 20000, 10), 20001, 9},
                             BinOfCase{bins_of(10000, 20000, 10), 60000000, 9},
                             // Either side of an inner edge.
                             BinOfCase{bins_of(0, 12500, 10), 1249, 0}, BinOfCase{bins_of(0, 12500, 10), 1250, 1},
                             BinOfCase{bins_of(0, 12500, 10), 12499, 9}, BinOfCase{bins_of(0, 1003, 10), 400, 3},
                             BinOfCase{bins_of(0, 1003, 10), 401, 4},
                             // One bin holds everything.
                             BinOfCase{bins_of(5000, 5000, 1), 0, 0}, BinOfCase{bins_of(5000, 5000, 1), 5000, 0},
                             BinOfCase{bins_of(5000, 5000, 1), 9000, 0}, BinOfCase{bins_of(0, 30000, 1), 17000, 0},
                             // Empty bins hold nothing, not even min.
                             BinOfCase{bins_of(0, 3, 5), 0, 1}, BinOfCase{bins_of(0, 3, 5), 1, 3},
                             BinOfCase{bins_of(0, 3, 5), 2, 4}, BinOfCase{bins_of(0, 3, 5), 3, 4}));

// Compares bin_of with the edge functions rather than with fixed numbers, over ranges that divide
// evenly, leave a remainder or have more bins than microseconds (2..9 us in 9 bins).
TEST(BinOfEveryDelay, LandsInTheBinWhoseEdgesHoldIt) {
  for (const DelayBins& bins : {bins_of(0, 1003, 10), bins_of(7, 100, 7), bins_of(0, 3, 5), bins_of(2, 9, 9),
                                bins_of(500, 520, 20), bins_of(0, 12500, 10)}) {
    // Walks the range one microsecond at a time with max included, so both sides of each edge are
    // met. The ranges are kept small enough for that.
    for (std::int64_t us = bins.min.count(); us <= bins.max.count(); ++us) {
      const microseconds delay(us);
      const std::size_t bin = bin_of(bins, delay);
      // Must hold before the edges are asked for: bin_lower and bin_upper throw for a bin at or
      // beyond count.
      ASSERT_LT(bin, bins.count);
      ASSERT_GE(delay, bin_lower(bins, bin)) << testing::PrintToString(bins) << ", delay " << us;
      // Bins are half-open, lower edge in and upper edge out, except the last, which also holds
      // max.
      if (bin + 1 < bins.count)
        ASSERT_LT(delay, bin_upper(bins, bin)) << testing::PrintToString(bins) << ", delay " << us;
      else
        ASSERT_LE(delay, bins.max) << testing::PrintToString(bins) << ", delay " << us;
    }
  }
}

struct LabelCase {
  DelayBins bins;
  std::size_t bin;
  const char* label;
};

void PrintTo(const LabelCase& c, std::ostream* os) {
  PrintTo(c.bins, os);
  *os << ", bin " << c.bin;
}

class BinLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(BinLabel, GivesTheEdgesInMillisecondsWithoutTrailingZeros) {
  EXPECT_EQ(bin_label(GetParam().bins, GetParam().bin), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(DelayBandit, BinLabel,
                         testing::Values(LabelCase{bins_of(0, 20000, 10), 0, "0..2 ms"},
                                         LabelCase{bins_of(0, 12500, 10), 1, "1.25..2.5 ms"},
                                         LabelCase{bins_of(0, 12500, 10), 9, "11.25..12.5 ms"},
                                         LabelCase{bins_of(0, 1003, 10), 3, "0.3..0.401 ms"},
                                         LabelCase{bins_of(0, 1003, 10), 9, "0.902..1.003 ms"},
                                         LabelCase{bins_of(1000, 60000000, 2), 1, "30000.5..60000 ms"},
                                         LabelCase{bins_of(5000, 5000, 1), 0, "5..5 ms"},
                                         LabelCase{bins_of(0, 3, 5), 0, "0..0 ms"},
                                         LabelCase{bins_of(0, 3, 5), 4, "0.002..0.003 ms"}));

struct ContestedCase {
  BinTally tally;
  bool contested;
};

void PrintTo(const ContestedCase& c, std::ostream* os) {
  *os << c.tally.stream_first << " stream first, " << c.tally.hook_first << " hook first";
}

class Contested : public testing::TestWithParam<ContestedCase> {};

TEST_P(Contested, NeedsBothPathsToHaveDeliveredFirst) { EXPECT_EQ(contested(GetParam().tally), GetParam().contested); }

// The tallies are given as runs, stream first, hook first, violations. One win for the rarer path
// is enough, as in 19 against 1. Violations alone do not make a bin contested: 20 of them with no
// first delivery on either side give false.
INSTANTIATE_TEST_SUITE_P(DelayBandit, Contested,
                         testing::Values(ContestedCase{{}, false}, ContestedCase{{20, 20, 0, 0}, false},
                                         ContestedCase{{20, 0, 20, 0}, false}, ContestedCase{{20, 0, 0, 20}, false},
                                         ContestedCase{{20, 19, 1, 0}, true}, ContestedCase{{20, 10, 10, 0}, true}));

/// `count` bins that all show `common`, except those given.
std::vector<BinTally> tallies_of(std::size_t count, BinTally common,
                                 std::vector<std::pair<std::size_t, BinTally>> except = {}) {
  // Every bin starts as a copy of `common`, then the exceptions overwrite theirs. Their indices
  // are not checked and must be below count.
  std::vector<BinTally> tallies(count, common);
  for (const auto& [bin, tally] : except) tallies[bin] = tally;
  return tallies;
}

class Exploration : public testing::TestWithParam<std::size_t> {};

// Turn t of exploration is draw t * kExplorationPeriod and must visit bin t % count. With 3 bins
// and a period of 10, draws 0, 10 and 20 visit bins 0, 1 and 2, and draw 30 is back at bin 0.
TEST_P(Exploration, EveryTenthDrawVisitsTheBinsInTurnWhateverTheTallies) {
  const std::size_t count = GetParam();
  const DelayBins bins = bins_of(0, 20000, count);
  // Tallies that make one bin the bandit's clear favourite.
  const std::vector<BinTally> tallies = tallies_of(count, {50, 50, 0, 0}, {{count / 2, {50, 10, 10, 30}}});
  // Three full rounds, so that the wrap from the last bin to the first is seen as well.
  for (std::uint64_t turn = 0; turn < 3 * count; ++turn) {
    const std::uint64_t draw = turn * kExplorationPeriod;
    const BanditDraw drawn = draw_delay(bins, tallies, 1234, draw);
    EXPECT_EQ(drawn.bin, turn % count) << "draw " << draw;
    EXPECT_TRUE(drawn.explored) << "draw " << draw;
    // The draws between two exploring ones must be the bandit's own; an extra exploring draw would
    // take from its share.
    for (std::uint64_t other = draw + 1; other < draw + kExplorationPeriod; ++other)
      EXPECT_FALSE(draw_delay(bins, tallies, 1234, other).explored) << "draw " << other;
  }
}

INSTANTIATE_TEST_SUITE_P(DelayBandit, Exploration, testing::Values(1, 3, 10, 16));

TEST(Determinism, TheSameSeedTalliesAndDrawGiveTheSameDraw) {
  const DelayBins bins = bins_of(0, 12500, 10);
  const std::vector<BinTally> tallies = tallies_of(10, {20, 12, 8, 0}, {{4, {20, 10, 9, 1}}});
  const std::vector<BinTally> copy = tallies;
  for (std::uint64_t draw = 0; draw < 100; ++draw)
    EXPECT_EQ(draw_delay(bins, tallies, 99, draw), draw_delay(bins, copy, 99, draw)) << "draw " << draw;
}

// Of draws 0..99, ten explore and visit the same bins under either seed. The other ninety cannot
// exceed 90 by themselves, so the test passes only if at least one exploring draw also changes its
// delay.
TEST(Determinism, AnotherSeedChangesSomeDraws) {
  const DelayBins bins = bins_of(0, 12500, 10);
  const std::vector<BinTally> tallies = tallies_of(10, {});
  int changed = 0;
  for (std::uint64_t draw = 0; draw < 100; ++draw)
    if (!(draw_delay(bins, tallies, 99, draw) == draw_delay(bins, tallies, 100, draw))) ++changed;
  // Even exploration draws differ in their delay.
  EXPECT_GT(changed, 90);
}

TEST(Determinism, AHuntReplaysTheSameDrawsOnEveryMachine) {
  // From an implementation of the same recipe written apart from this one, on
  // another language's runtime.
  const DelayBins bins = bins_of(0, 10000, 10);
  const std::vector<BinTally> tallies = tallies_of(10, {20, 0, 0, 0}, {{3, {20, 0, 0, 5}}});
  // Exact values, so a change to how random numbers are made, ordered or rounded shows up here
  // even if the draws stay well distributed. Bin 3 covers 3000..4000 us and holds the bandit's
  // choices; draw 10 explores, and its turn 10 / 10 = 1 puts it in bin 1.
  const std::vector<BanditDraw> expected = {
      {3, false, microseconds(3576)}, {3, false, microseconds(3598)}, {3, false, microseconds(3583)},
      {3, false, microseconds(3696)}, {3, false, microseconds(3317)}, {3, false, microseconds(3606)},
      {3, false, microseconds(3296)}, {3, false, microseconds(3712)}, {3, false, microseconds(3562)},
      {1, true, microseconds(1226)},  {3, false, microseconds(3068)}, {3, false, microseconds(3601)}};
  // Draw numbers start at 1, so the first expected entry belongs to draw 1, not to the exploring
  // draw 0.
  for (std::uint64_t draw = 1; draw <= expected.size(); ++draw) {
    const BanditDraw drawn = draw_delay(bins, tallies, 20240607, draw);
    EXPECT_EQ(drawn, expected[draw - 1]) << "draw " << draw << ": bin " << drawn.bin << ", " << drawn.delay.count()
                                         << " us";
  }
}

struct AllocationCase {
  // Doubles as the generated test's name once its spaces are replaced, so it must be unique among
  // the cases and otherwise hold only letters, digits and underscores.
  const char* name;
  std::vector<BinTally> tallies;
  std::size_t favourite;
  double least_share;  ///< Of the bandit's own draws, not the exploring ones.
};

void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

/// How often the bandit chose each bin over draws 1..200, leaving out the exploring ones.
std::vector<int> choices(const std::vector<BinTally>& tallies, std::uint64_t seed) {
  // One bin per tally: draw_delay throws if the two counts differ.
  const DelayBins bins = bins_of(0, 20000, tallies.size());
  std::vector<int> chosen(tallies.size(), 0);
  for (std::uint64_t draw = 1; draw <= 200; ++draw) {
    // Drops 20 of the 200 draws, which leaves the 180 that least_share is a fraction of.
    if (draw % kExplorationPeriod == 0) continue;
    ++chosen.at(draw_delay(bins, tallies, seed, draw).bin);
  }
  return chosen;
}

class Allocation : public testing::TestWithParam<AllocationCase> {};

TEST_P(Allocation, SpendsMostDrawsOnTheFavourite) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const std::vector<int> chosen = choices(GetParam().tallies, seed);
    // Gives the first of equal maxima, so a tie counts for the lower bin.
    const auto most = std::max_element(chosen.begin(), chosen.end());
    EXPECT_EQ(static_cast<std::size_t>(most - chosen.begin()), GetParam().favourite)
        << "seed " << seed << ": " << testing::PrintToString(chosen);
    // A share of 0.8 asks for more than 144 of the 180 draws. Changing the number of draws in
    // choices() or the exploration period means changing the 180 as well.
    EXPECT_GT(chosen[GetParam().favourite], GetParam().least_share * 180)
        << "seed " << seed << ": " << testing::PrintToString(chosen);
  }
}

// The cases set an order of preference: bins with violations before contested ones, an even
// contest before a lopsided one, and contested before untried. Two violations in 20 runs need only
// exceed a share of 0.3 against an evenly contested rival, but must still be the commonest choice.
INSTANTIATE_TEST_SUITE_P(
    DelayBandit, Allocation,
    testing::Values(
        AllocationCase{"violations", tallies_of(10, {20, 0, 0, 0}, {{3, {20, 0, 0, 5}}}), 3, 0.7},
        AllocationCase{"contested before any violation", tallies_of(10, {20, 20, 0, 0}, {{6, {20, 10, 10, 0}}}), 6,
                       0.9},
        AllocationCase{"even contest over a lopsided one",
                       tallies_of(10, {20, 20, 0, 0}, {{4, {20, 10, 10, 0}}, {5, {20, 18, 2, 0}}}), 4, 0.8},
        AllocationCase{"violation over contest",
                       tallies_of(10, {20, 20, 0, 0}, {{2, {20, 10, 10, 0}}, {7, {20, 12, 6, 2}}}), 7, 0.3},
        AllocationCase{"hook side contested", tallies_of(10, {20, 0, 20, 0}, {{0, {20, 9, 11, 0}}}), 0, 0.9},
        AllocationCase{"untried bin over a tried empty one", tallies_of(2, {200, 200, 0, 0}, {{1, {}}}), 1, 0.8},
        // Before any violation, a bin known to be contested is worth more
        // than a bin nobody has tried.
        AllocationCase{"even contest over an untried bin", tallies_of(2, {}, {{1, {100, 48, 52, 0}}}), 1, 0.8}),
    [](const testing::TestParamInfo<AllocationCase>& info) {
      // GoogleTest accepts no spaces in the name of a parameterized test.
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// With nothing known, the bandit's own draws must reach each of the ten bins; choices() has
// already left out the exploring draws, which would reach them anyway.
TEST(AllocationWithoutData, SpreadsOverEveryBin) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const std::vector<int> chosen = choices(tallies_of(10, {}), seed);
    for (std::size_t bin = 0; bin < chosen.size(); ++bin)
      EXPECT_GT(chosen[bin], 0) << "seed " << seed << ", bin " << bin;
  }
}

TEST(AllocationEdges, ForgivesTalliesThatOverstateTheirRuns) {
  // Counts beyond the runs are clamped, not wrapped into a huge reward.
  const DelayBins bins = bins_of(0, 20000, 3);
  // Bin 0 claims 50 violations in 10 runs, where an unsigned runs minus violations would wrap. In
  // bin 2, adding the two first-delivery counts would overflow.
  const std::vector<BinTally> tallies = {{10, 0, 0, 50}, {0, 0, 0, 0}, {UINT64_MAX, UINT64_MAX, UINT64_MAX, 0}};
  for (std::uint64_t draw = 0; draw < 50; ++draw) EXPECT_LT(draw_delay(bins, tallies, 8, draw).bin, 3u);
}

class DelayInBin : public testing::TestWithParam<DelayBins> {};

// Of 1000 draws, 100 explore, so with at most 10 bins each one is visited at least 10 times, empty
// bins included, whatever the bandit prefers.
TEST_P(DelayInBin, LiesWithinTheChosenBin) {
  const DelayBins& bins = GetParam();
  const std::vector<BinTally> tallies = tallies_of(bins.count, {});
  for (std::uint64_t draw = 0; draw < 1000; ++draw) {
    const BanditDraw drawn = draw_delay(bins, tallies, 31, draw);
    ASSERT_LT(drawn.bin, bins.count);
    ASSERT_GE(drawn.delay, bin_lower(bins, drawn.bin)) << "draw " << draw;
    // An empty bin has equal edges, so no delay could be strictly below its upper one. With the
    // check above, the looser comparison pins its delay to that edge; for the last bin it lets max
    // through.
    if (drawn.bin + 1 < bins.count && bin_lower(bins, drawn.bin) < bin_upper(bins, drawn.bin))
      ASSERT_LT(drawn.delay, bin_upper(bins, drawn.bin)) << "draw " << draw;
    else
      ASSERT_LE(drawn.delay, bin_upper(bins, drawn.bin)) << "draw " << draw;
  }
}

TEST_P(DelayInBin, IsABinThatHoldsIt) {
  const DelayBins& bins = GetParam();
  const std::vector<BinTally> tallies = tallies_of(bins.count, {});
  for (std::uint64_t draw = 0; draw < 1000; ++draw) {
    const BanditDraw drawn = draw_delay(bins, tallies, 32, draw);
    // An empty bin before the last gives a delay that bin_of assigns to a later bin: in 0..3 us
    // with 5 bins, bin 0 draws 0 us, which belongs to bin 1. The last bin is still checked when
    // its edges are equal, as in 5000..5000 us, because it holds max.
    if (bin_lower(bins, drawn.bin) == bin_upper(bins, drawn.bin) && drawn.bin + 1 < bins.count) continue;
    ASSERT_EQ(bin_of(bins, drawn.delay), drawn.bin) << "draw " << draw << ", " << drawn.delay.count() << " us";
  }
}

INSTANTIATE_TEST_SUITE_P(DelayBandit, DelayInBin,
                         testing::Values(bins_of(0, 20000, 10), bins_of(0, 1003, 10), bins_of(0, 10, 5),
                                         bins_of(40000, 40003, 4), bins_of(5000, 5000, 1), bins_of(0, 3, 5)));

TEST(DelayInBinEdges, TheLastBinReachesMax) {
  // Last bin 8..10 us: max is one of its three delays.
  const DelayBins bins = bins_of(0, 10, 5);
  const std::vector<BinTally> tallies = tallies_of(5, {});
  int at_max = 0;
  for (std::uint64_t turn = 0; turn < 100; ++turn) {
    // Exploration turn turn * 5 + 4 leaves 4 when divided by the 5 bins, so each of these draws
    // lands in the last bin.
    const BanditDraw drawn = draw_delay(bins, tallies, 5, (turn * 5 + 4) * kExplorationPeriod);
    ASSERT_EQ(drawn.bin, 4u);
    if (drawn.delay == bins.max) ++at_max;
  }
  EXPECT_GT(at_max, 0);
}

TEST(DelayInBinEdges, EveryDelayOfANarrowBinIsDrawn) {
  const DelayBins bins = bins_of(40000, 40003, 1);
  const std::vector<BinTally> tallies = tallies_of(1, {});
  std::vector<int> seen(4, 0);
  // The offset from min indexes the four delays 40000..40003. A delay outside them makes at()
  // throw; one below min turns into a huge index and is caught the same way.
  for (std::uint64_t draw = 0; draw < 200; ++draw)
    ++seen.at(static_cast<std::size_t>((draw_delay(bins, tallies, 6, draw).delay - bins.min).count()));
  for (std::size_t offset = 0; offset < seen.size(); ++offset) EXPECT_GT(seen[offset], 0) << "+" << offset << " us";
}

TEST(DelayInBinEdges, AnEmptyBinGivesItsLowerEdge) {
  // 0..3 us in 5 bins: bins 0 and 2 are empty, at 0 and 1 us.
  const DelayBins bins = bins_of(0, 3, 5);
  const std::vector<BinTally> tallies = tallies_of(5, {});
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    for (const auto& [bin, edge] : {std::pair<std::size_t, microseconds>{0, microseconds(0)}, {2, microseconds(1)}}) {
      // Exploration turn `bin` visits that bin, which reaches an empty bin for certain under any
      // seed.
      const BanditDraw drawn = draw_delay(bins, tallies, seed, bin * kExplorationPeriod);
      ASSERT_EQ(drawn.bin, bin);
      EXPECT_EQ(drawn.delay, edge) << "bin " << bin << ", seed " << seed;
    }
  }
}

TEST(DelayInBinEdges, ASingleDelayRangeAlwaysGivesThatDelay) {
  const DelayBins bins = bins_of(5000, 5000, 1);
  const std::vector<BinTally> tallies = {{7, 3, 3, 1}};
  for (std::uint64_t draw = 0; draw < 50; ++draw) {
    const BanditDraw drawn = draw_delay(bins, tallies, 77, draw);
    EXPECT_EQ(drawn.bin, 0u);
    EXPECT_EQ(drawn.delay, microseconds(5000));
  }
}

class InvalidBins : public testing::TestWithParam<DelayBins> {};

TEST_P(InvalidBins, AreRefusedByEveryFunction) {
  const DelayBins& bins = GetParam();
  // Sized to match the bins, so a wrong number of tallies cannot be what makes draw_delay throw
  // below.
  const std::vector<BinTally> tallies(bins.count);
  EXPECT_THROW(bin_lower(bins, 0), std::invalid_argument);
  EXPECT_THROW(bin_upper(bins, 0), std::invalid_argument);
  EXPECT_THROW(bin_of(bins, microseconds(0)), std::invalid_argument);
  EXPECT_THROW(bin_label(bins, 0), std::invalid_argument);
  EXPECT_THROW(draw_delay(bins, tallies, 1, 1), std::invalid_argument);
}

// No bins, max below min, a negative min, and a range of one delay with no bins. That last range
// is valid with one bin, so its count alone is at fault.
INSTANTIATE_TEST_SUITE_P(DelayBandit, InvalidBins,
                         testing::Values(bins_of(0, 1000, 0), bins_of(2000, 1000, 10), bins_of(-1, 1000, 10),
                                         bins_of(5000, 5000, 0)));

TEST(InvalidInput, ABinOutsideTheRangeIsRefused) {
  const DelayBins bins = bins_of(0, 1000, 4);
  // The first index past the end, the one after it, and the largest. SIZE_MAX + 1 wraps to 0, so a
  // bound tested as bin + 1 <= count would accept it.
  for (std::size_t bin : {std::size_t{4}, std::size_t{5}, SIZE_MAX}) {
    EXPECT_THROW(bin_lower(bins, bin), std::invalid_argument) << bin;
    EXPECT_THROW(bin_upper(bins, bin), std::invalid_argument) << bin;
    EXPECT_THROW(bin_label(bins, bin), std::invalid_argument) << bin;
  }
}

TEST(InvalidInput, TalliesMustMatchTheBins) {
  const DelayBins bins = bins_of(0, 1000, 4);
  // No tallies at all, one too few and one too many for the 4 bins.
  for (std::size_t size : {0u, 3u, 5u}) {
    const std::vector<BinTally> tallies(size);
    // Exploring draws too, though they do not read the tallies.
    EXPECT_THROW(draw_delay(bins, tallies, 1, 0), std::invalid_argument) << size;
    // Draw 1 is one of the bandit's own, so both kinds of draw are covered.
    EXPECT_THROW(draw_delay(bins, tallies, 1, 1), std::invalid_argument) << size;
  }
}

}  // namespace
