/*
 * Checks failure-rate arithmetic against known values: the two-sided interval, the bound after
 * runs with no failure, and the percent text they are printed as. Rates are fractions from 0 to 1
 * until they are printed. Rounding then has a direction: an upper end goes up and a lower end goes
 * down, so printing widens an interval and does not narrow it.
 */
#include "model/statistics.h"

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

// Published two-sided 95% exact intervals, to four decimals.
struct IntervalCase {
  std::uint64_t failures;
  std::uint64_t runs;
  double lower;
  double upper;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.failures << " of " << c.runs; }

class ClopperPearson : public testing::TestWithParam<IntervalCase> {};

TEST_P(ClopperPearson, MatchesThePublishedInterval) {
  const RateInterval interval = clopper_pearson(GetParam().failures, GetParam().runs);
  // Half a unit in the fourth decimal, the most that a value rounded to four places can be off.
  EXPECT_NEAR(interval.lower, GetParam().lower, 5e-5);
  EXPECT_NEAR(interval.upper, GetParam().upper, 5e-5);
}

// With 0 of 10 the upper end solves (1 - p)^10 = 0.025, giving 0.3085. 10 of 10 is its mirror
// image, with the lower end at 1 - 0.3085 = 0.6915.
INSTANTIATE_TEST_SUITE_P(Statistics, ClopperPearson,
                         testing::Values(IntervalCase{0, 10, 0.0, 0.3085}, IntervalCase{1, 10, 0.0025, 0.4450},
                                         IntervalCase{5, 10, 0.1871, 0.8129}, IntervalCase{10, 10, 0.6915, 1.0},
                                         IntervalCase{10, 1000, 0.0048, 0.0183}));

// The known ends are compared exactly, with no tolerance. No runs at all say nothing of the rate,
// so the interval is the whole of 0 to 1.
TEST(ClopperPearsonEdges, EndsAreExactAtTheExtremes) {
  EXPECT_EQ(clopper_pearson(0, 25).lower, 0.0);
  EXPECT_EQ(clopper_pearson(25, 25).upper, 1.0);
  const RateInterval none = clopper_pearson(0, 0);
  EXPECT_EQ(none.lower, 0.0);
  EXPECT_EQ(none.upper, 1.0);
}

TEST(ClopperPearsonEdges, HigherConfidenceWidensTheInterval) {
  const RateInterval ninety = clopper_pearson(3, 200, 0.90);
  const RateInterval ninety_nine = clopper_pearson(3, 200, 0.99);
  EXPECT_LT(ninety_nine.lower, ninety.lower);
  EXPECT_GT(ninety_nine.upper, ninety.upper);
}

TEST(ClopperPearsonEdges, RejectsImpossibleInput) {
  EXPECT_THROW(clopper_pearson(11, 10), std::invalid_argument);
  for (double confidence : {0.0, 1.0, -0.5, 1.5, std::nan("")})
    EXPECT_THROW(clopper_pearson(1, 10, confidence), std::invalid_argument) << confidence;
}

struct ZeroFailureCase {
  std::uint64_t runs;
  // The rate p at which that many runs would all pass one time in twenty: (1 - p)^runs = 0.05. One
  // run gives 0.95. The whole 5% lies on one side here, where clopper_pearson puts 2.5% on each.
  double bound;
  const char* percent_up;
};

void PrintTo(const ZeroFailureCase& c, std::ostream* os) { *os << c.runs << " runs"; }

class ZeroFailureBound : public testing::TestWithParam<ZeroFailureCase> {};

TEST_P(ZeroFailureBound, IsTheRateThoseCleanRunsRuleOut) {
  EXPECT_NEAR(zero_failure_bound(GetParam().runs), GetParam().bound, 1e-7);
  EXPECT_EQ(percent_rounded_up(zero_failure_bound(GetParam().runs), 2), GetParam().percent_up);
}

INSTANTIATE_TEST_SUITE_P(Statistics, ZeroFailureBound,
                         testing::Values(ZeroFailureCase{1, 0.95, "95.00%"}, ZeroFailureCase{59, 0.0495076, "4.96%"},
                                         ZeroFailureCase{100, 0.0295130, "2.96%"},
                                         ZeroFailureCase{1000, 0.0029912, "0.30%"}));

TEST(ZeroFailureBoundEdges, FiftyNineRunsAreTheFewestForFivePercent) {
  // 58 clean runs still allow 1 - 0.05^(1/58), about 0.0503.
  EXPECT_GT(zero_failure_bound(58), 0.05);
  EXPECT_LT(zero_failure_bound(59), 0.05);
  EXPECT_EQ(zero_failure_bound(0), 1.0);
}

struct PercentCase {
  double fraction;
  int decimals;
  const char* up;
  const char* down;
};

void PrintTo(const PercentCase& c, std::ostream* os) { *os << c.fraction << " at " << c.decimals; }

class Percent : public testing::TestWithParam<PercentCase> {};

TEST_P(Percent, RoundsEachWayAtTheGivenDecimals) {
  EXPECT_EQ(percent_rounded_up(GetParam().fraction, GetParam().decimals), GetParam().up);
  EXPECT_EQ(percent_rounded_down(GetParam().fraction, GetParam().decimals), GetParam().down);
}

// A plain ceiling or floor would slip on the first group: 0.1 + 0.2 is a little over 0.3 in binary
// and would go up to 30.1%, and 0.57 * 100 falls just under 57 and would go down to 56%.
INSTANTIATE_TEST_SUITE_P(Statistics, Percent,
                         testing::Values(
                             // Decimal values whose binary form lies a hair off the step.
                             PercentCase{0.05, 2, "5.00%", "5.00%"}, PercentCase{0.07, 2, "7.00%", "7.00%"},
                             PercentCase{0.1 + 0.2, 1, "30.0%", "30.0%"}, PercentCase{0.0295, 2, "2.95%", "2.95%"},
                             PercentCase{0.57, 0, "57%", "57%"},
                             // Between steps: each way to its own side.
                             PercentCase{0.049508, 2, "4.96%", "4.95%"}, PercentCase{0.3085, 1, "30.9%", "30.8%"},
                             PercentCase{0.123451, 3, "12.346%", "12.345%"}, PercentCase{0.00001, 2, "0.01%", "0.00%"},
                             PercentCase{0.999999, 2, "100.00%", "99.99%"},
                             // The ends, and leading zeros after the point.
                             PercentCase{0.0, 2, "0.00%", "0.00%"}, PercentCase{1.0, 0, "100%", "100%"},
                             PercentCase{0.0003, 3, "0.030%", "0.030%"}));

// Drops the last character, the percent sign, and returns a fraction: 4.96% becomes 0.0496.
double parse_percent(const std::string& text) { return std::stod(text.substr(0, text.size() - 1)) / 100; }

TEST(PercentBounds, NeverRoundTowardsTheOtherSide) {
  // The C++ standard fixes the engine's sequence but not the distribution's, so the fractions can
  // differ between libraries; the checks have to hold for any of them.
  std::mt19937_64 random(20261215);
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  for (int i = 0; i < 20000; ++i) {
    const double value = fraction(random);
    const int decimals = i % 5;
    // One unit of the last printed digit, as a fraction: two decimals give 0.01 / 100 = 0.0001.
    const double step = std::pow(10.0, -decimals) / 100;
    const double up = parse_percent(percent_rounded_up(value, decimals));
    const double down = parse_percent(percent_rounded_down(value, decimals));
    ASSERT_GE(up, value - 1e-12) << value << " at " << decimals;
    ASSERT_LE(down, value + 1e-12) << value << " at " << decimals;
    ASSERT_LT(up - value, step + 1e-12) << value << " at " << decimals;
    ASSERT_LT(value - down, step + 1e-12) << value << " at " << decimals;
  }
}

TEST(PercentBounds, RejectsWhatCannotBePrinted) {
  EXPECT_THROW(percent_rounded_up(0.5, -1), std::invalid_argument);
  EXPECT_THROW(percent_rounded_down(0.5, 10), std::invalid_argument);
  EXPECT_THROW(percent_rounded_up(std::nan(""), 2), std::invalid_argument);
}

TEST(PercentInterval, WidensEachEndByItsRounding) {
  // 1.2341% goes down to 1.23% and 4.5671% up to 4.57%; two decimals are the default.
  EXPECT_EQ(percent_interval({0.012341, 0.045671}), "1.23% to 4.57%");
  EXPECT_EQ(percent_interval({0.012349, 0.045679}, 1), "1.2% to 4.6%");
  EXPECT_EQ(percent_interval({0, 1}), "0.00% to 100.00%");
}

}  // namespace
