#include "model/fix_comparison.h"

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

std::ostream& operator<<(std::ostream& os, ViolationCount count) {
  return os << count.violations << " of " << count.runs;
}

// P(X <= a) for X the violations among now's runs, from
// C(r, k) C(N - r, n - k) / C(N, n) with r violations in N runs, n of them now.
struct FisherCase {
  ViolationCount now;
  ViolationCount before;
  double p;
};

void PrintTo(const FisherCase& c, std::ostream* os) { *os << c.now << " against " << c.before; }

class FixPValue : public testing::TestWithParam<FisherCase> {};

TEST_P(FixPValue, IsTheLowerHypergeometricTail) {
  const double p = fix_p_value(GetParam().now, GetParam().before);
  EXPECT_NEAR(p, GetParam().p, GetParam().p * 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    FixComparison, FixPValue,
    testing::Values(
        // C(15,10) / C(20,10) = 3003 / 184756.
        FisherCase{{0, 10}, {5, 10}, 0.016253869969},
        // (C(7,0) C(13,10) + C(7,1) C(13,9)) / C(20,10) = (286 + 5005) / 184756.
        FisherCase{{1, 10}, {6, 10}, 0.0286377708978},
        // (C(6,5) + 4 C(6,4) + 6 C(6,3)) / C(10,5) = (6 + 60 + 120) / 252.
        FisherCase{{2, 5}, {2, 5}, 0.738095238095},
        // One violation in two runs is now's with chance 1/2.
        FisherCase{{0, 1}, {1, 1}, 0.5},
        // X is at most 5 whatever happens.
        FisherCase{{5, 10}, {0, 10}, 1.0},
        // 19 violations in two equal halves: X is symmetric about 9.5.
        FisherCase{{9, 600}, {10, 600}, 0.5},
        // The products below, and this sum of four terms, in exact integers:
        // sum over k <= 3 of C(57,k) C(1143,600-k) / C(1200,600).
        FisherCase{{3, 600}, {54, 600}, 7.01527830315e-14},
        // With none now, the product over i < V of (N - i) / (N + M - i).
        FisherCase{{0, 600}, {54, 600}, 1.5926498571e-17}, FisherCase{{0, 20}, {54, 600}, 0.156859618814},
        // Two violations, both now: 1 - n (n - 1) / (N (N - 1)).
        FisherCase{{1, (1u << 29) - 1}, {1, (1u << 29) - 1}, 0.7500000002328306},
        FisherCase{{1, 2'000'000'000}, {1, 2'000'000'000}, 0.7500000000625},
        FisherCase{{0, 3'000'000'000}, {3, 3'000'000'000}, 0.1249999999375},
        // A baseline near the largest count: sum over k <= 3 of
        // C(600,k) (r)_k (N - r)_(600-k) / (N)_600 with falling factorials.
        FisherCase{{3, 600}, {9'000'000'000'000'000'000u, 18'000'000'000'000'000'000u}, 8.67583225136e-174},
        // Half of 2^63 runs: each clean run now halves p, as a coin would,
        // to (2^62 + 3)_3 / (2^63 + 3)_3 = 1/8 in doubles.
        FisherCase{{0, 3}, {4'611'686'018'427'387'904u, 9'223'372'036'854'775'808u}, 0.125},
        // 11 / 1024 for a fair coin, up to terms of 2^-63.
        FisherCase{{1, 10}, {4'611'686'018'427'387'904u, 9'223'372'036'854'775'808u}, 0.0107421875}));

TEST(FixPValueEdges, SaysNothingWithoutRuns) {
  EXPECT_EQ(fix_p_value({0, 0}, {5, 10}), 1.0);
  EXPECT_EQ(fix_p_value({0, 10}, {0, 0}), 1.0);
  EXPECT_EQ(fix_p_value({0, 0}, {0, 0}), 1.0);
}

TEST(FixPValueEdges, NoViolationsAnywhereShowNothing) { EXPECT_EQ(fix_p_value({0, 600}, {0, 600}), 1.0); }

TEST(FixPValueEdges, FiftyFourOfSixHundredGoneIsBeyondDoubt) {
  const double p = fix_p_value({0, 600}, {54, 600});
  EXPECT_GT(p, 0.0);
  EXPECT_LT(p, 1e-15);
}

TEST(FixPValueEdges, RejectsMoreViolationsThanRuns) {
  EXPECT_THROW(fix_p_value({11, 10}, {5, 10}), std::invalid_argument);
  EXPECT_THROW(fix_p_value({0, 10}, {11, 10}), std::invalid_argument);
}

// With a violations in n runs now and c in m before, the two orders count
// the same r = a + c: P(before's X <= c) = P(now's X >= a), and with
// P(now's X <= a - 1) the two make 1, at counts too large to sum by hand.
struct TailPair {
  ViolationCount now;
  ViolationCount before;
};

void PrintTo(const TailPair& c, std::ostream* os) { *os << c.now << " against " << c.before; }

class FixPValueTails : public testing::TestWithParam<TailPair> {};

TEST_P(FixPValueTails, OppositeTailsMakeOne) {
  const ViolationCount now = GetParam().now;
  const ViolationCount before = GetParam().before;
  const double reversed = fix_p_value(before, now);
  const double below = fix_p_value({now.violations - 1, now.runs}, {before.violations + 1, before.runs});
  EXPECT_NEAR(reversed + below, 1.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(FixComparison, FixPValueTails,
                         testing::Values(TailPair{{1, 10}, {6, 10}}, TailPair{{30, 600}, {54, 600}},
                                         TailPair{{1000, 10'000'000}, {1200, 10'000'000}},
                                         TailPair{{4'990'000, 10'000'000}, {5'000'000, 10'000'000}},
                                         TailPair{{5, 3'000'000'000}, {7, 3'000'000'000}},
                                         TailPair{{40'000, 3'000'000'000}, {40'300, 3'000'000'000}}));

struct ParseCase {
  const char* text;
  std::optional<ViolationCount> count;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseViolationCount : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseViolationCount, TakesOnlyDigitsSlashDigits) {
  EXPECT_EQ(parse_violation_count(GetParam().text), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(
    FixComparison, ParseViolationCount,
    testing::Values(ParseCase{"54/600", ViolationCount{54, 600}}, ParseCase{"0/1", ViolationCount{0, 1}},
                    ParseCase{"600/600", ViolationCount{600, 600}},
                    ParseCase{"18446744073709551615/18446744073709551615",
                              ViolationCount{18446744073709551615u, 18446744073709551615u}},
                    ParseCase{"", std::nullopt}, ParseCase{"5", std::nullopt}, ParseCase{"/5", std::nullopt},
                    ParseCase{"5/", std::nullopt}, ParseCase{"6/5", std::nullopt}, ParseCase{"0/0", std::nullopt},
                    ParseCase{"-1/5", std::nullopt}, ParseCase{"1/-5", std::nullopt}, ParseCase{"+1/5", std::nullopt},
                    ParseCase{"1.5/5", std::nullopt}, ParseCase{" 1/5", std::nullopt}, ParseCase{"1/5 ", std::nullopt},
                    ParseCase{"1/5/6", std::nullopt}, ParseCase{"1 of 5", std::nullopt},
                    ParseCase{"99999999999999999999/1", std::nullopt},
                    ParseCase{"1/18446744073709551616", std::nullopt}));

// The smallest M for which the product over i < V of (N - i) / (N + M - i)
// falls below 0.01: for 5 of 5 it is 1 / C(M + 5, 5), 1/56 at M = 3 and
// 1/126 at M = 4; for 1 of 10 it is 10 / (10 + M), 0.01 itself at M = 990;
// for 2 of N the first N + M with (N + M)(N + M - 1) > 100 N (N - 1), by
// integer square root. The other two by exact fractions.
struct ShowFixCase {
  ViolationCount before;
  std::uint64_t runs;
};

void PrintTo(const ShowFixCase& c, std::ostream* os) { *os << c.before; }

class RunsToShowFix : public testing::TestWithParam<ShowFixCase> {};

TEST_P(RunsToShowFix, IsTheFewestCleanRunsBelowTheSignificance) {
  const ViolationCount before = GetParam().before;
  const std::optional<std::uint64_t> runs = runs_to_show_fix(before, kFixSignificance);
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(*runs, GetParam().runs);
  EXPECT_LT(fix_p_value({0, *runs}, before), kFixSignificance);
  EXPECT_GE(fix_p_value({0, *runs - 1}, before), kFixSignificance);
}

INSTANTIATE_TEST_SUITE_P(FixComparison, RunsToShowFix,
                         testing::Values(ShowFixCase{{54, 600}, 52}, ShowFixCase{{1, 10}, 991}, ShowFixCase{{5, 5}, 4},
                                         ShowFixCase{{3, 1000}, 3638}, ShowFixCase{{2, 10'000'000}, 89'999'996},
                                         ShowFixCase{{2, 110'000'000}, 989'999'996},
                                         // 2^-7 is the first power of a half below 0.01.
                                         ShowFixCase{{4'611'686'018'427'387'904u, 9'223'372'036'854'775'808u}, 7}));

TEST(RunsToShowFixEdges, NoneCanShowAFixOfNothing) {
  EXPECT_EQ(runs_to_show_fix({0, 100}, kFixSignificance), std::nullopt);
  EXPECT_EQ(runs_to_show_fix({0, 0}, kFixSignificance), std::nullopt);
}

TEST(RunsToShowFixEdges, GivesUpPastABillionRuns) {
  // N / (N + M) < 0.01 takes 99 * 10^9 clean runs against 1 of 10^9.
  EXPECT_EQ(runs_to_show_fix({1, 1'000'000'000}, kFixSignificance), std::nullopt);
}

TEST(RunsToShowFixEdges, RejectsWhatIsNotASignificance) {
  for (double alpha : {0.0, 1.0, -0.01, 1.5, std::nan("")})
    EXPECT_THROW(runs_to_show_fix({54, 600}, alpha), std::invalid_argument) << alpha;
  EXPECT_THROW(runs_to_show_fix({7, 6}, kFixSignificance), std::invalid_argument);
}

struct ComparisonCase {
  ViolationCount now;
  ViolationCount before;
  FixFinding finding;
  const char* line;
  std::uint64_t errors = 0;  ///< Runs that ended in an error, beside `now`.
};

void PrintTo(const ComparisonCase& c, std::ostream* os) { *os << c.now << " against " << c.before; }

class CompareWithBaseline : public testing::TestWithParam<ComparisonCase> {};

TEST_P(CompareWithBaseline, StatesTheFinding) {
  const FixComparison comparison = compare_with_baseline(GetParam().now, GetParam().before, GetParam().errors);
  EXPECT_EQ(comparison.finding, GetParam().finding);
  EXPECT_EQ(comparison.p, fix_p_value(GetParam().now, GetParam().before));
  EXPECT_EQ(comparison.line, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    FixComparison, CompareWithBaseline,
    testing::Values(
        ComparisonCase{{0, 600},
                       {54, 600},
                       FixFinding::fixed,
                       "fixed at these settings: 0 of 600 against 54 of 600 before, p < 1e-15"},
        ComparisonCase{{3, 600},
                       {54, 600},
                       FixFinding::lower,
                       "lower at these settings, not fixed: 3 of 600 against 54 of 600 before, p = 7.0e-14"},
        // One violation left is never a fix, however small its p.
        ComparisonCase{{1, 600},
                       {54, 600},
                       FixFinding::lower,
                       "lower at these settings, not fixed: 1 of 600 against 54 of 600 before, p < 1e-15"},
        ComparisonCase{{0, 20},
                       {54, 600},
                       FixFinding::cannot_conclude,
                       "cannot conclude: 0 of 20 is not enough against 54 of 600 before (p = 0.16); run at least 52"},
        ComparisonCase{{0, 600},
                       {0, 600},
                       FixFinding::cannot_conclude,
                       "cannot conclude: 0 of 600 is not enough against 0 of 600 before (p = 1.0); "
                       "no number of runs can show it against 0 violations"},
        ComparisonCase{{0, 600},
                       {1, 1'000'000'000},
                       FixFinding::cannot_conclude,
                       "cannot conclude: 0 of 600 is not enough against 1 of 1000000000 before (p = 1.0); "
                       "it would take more than 1000000000 runs"},
        ComparisonCase{
            {0, 5},
            {4'611'686'018'427'387'904u, 9'223'372'036'854'775'808u},
            FixFinding::cannot_conclude,
            "cannot conclude: 0 of 5 is not enough against 4611686018427387904 of 9223372036854775808 before "
            "(p = 0.031); run at least 7"},
        ComparisonCase{
            {9, 600}, {10, 600}, FixFinding::not_shown, "not shown: 9 of 600 against 10 of 600 before, p = 0.50"},
        ComparisonCase{
            {60, 600}, {54, 600}, FixFinding::not_shown, "not shown: 60 of 600 against 54 of 600 before, p = 0.75"},
        // Runs that ended in an error decide nothing: the finding rests on
        // the completed runs, whose count alone is judged.
        ComparisonCase{{0, 600},
                       {54, 600},
                       FixFinding::fixed,
                       "fixed at these settings: 0 of 600 against 54 of 600 before, p < 1e-15; 40 runs ended in an "
                       "error and count for neither",
                       40},
        ComparisonCase{{0, 20},
                       {54, 600},
                       FixFinding::cannot_conclude,
                       "cannot conclude: 0 of 20 is not enough against 54 of 600 before (p = 0.16); 1 run ended in an "
                       "error and counts for neither; run at least 52 that complete",
                       1},
        ComparisonCase{{9, 600},
                       {10, 600},
                       FixFinding::not_shown,
                       "not shown: 9 of 600 against 10 of 600 before, p = 0.50; 3 runs ended in an error and count for "
                       "neither",
                       3}));

TEST(CompareWithBaselineEdges, RejectsMoreViolationsThanRuns) {
  EXPECT_THROW(compare_with_baseline({3, 2}, {54, 600}), std::invalid_argument);
}

struct PValueTextCase {
  double p;
  const char* text;
};

void PrintTo(const PValueTextCase& c, std::ostream* os) { *os << c.p; }

class PValueText : public testing::TestWithParam<PValueTextCase> {};

TEST_P(PValueText, WritesTwoSignificantDigits) { EXPECT_EQ(p_value_text(GetParam().p), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(FixComparison, PValueText,
                         testing::Values(PValueTextCase{0.0, "p < 1e-15"}, PValueTextCase{9.9e-16, "p < 1e-15"},
                                         PValueTextCase{1e-15, "p = 1.0e-15"}, PValueTextCase{2.1e-12, "p = 2.1e-12"},
                                         PValueTextCase{7.015e-14, "p = 7.0e-14"}, PValueTextCase{9.9e-5, "p = 9.9e-5"},
                                         // Rounded to two digits it is 1.0e-4: plain, like 1e-4 itself.
                                         PValueTextCase{9.99e-5, "p = 0.00010"}, PValueTextCase{1e-4, "p = 0.00010"},
                                         PValueTextCase{0.0012, "p = 0.0012"}, PValueTextCase{0.0099, "p = 0.0099"},
                                         PValueTextCase{0.156859, "p = 0.16"}, PValueTextCase{0.18, "p = 0.18"},
                                         PValueTextCase{0.5, "p = 0.50"}, PValueTextCase{0.999, "p = 1.0"},
                                         PValueTextCase{1.0, "p = 1.0"}));

TEST(PValueTextEdges, RejectsWhatIsNotAProbability) {
  for (double p : {-0.1, 1.5, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(p_value_text(p), std::invalid_argument) << p;
}

// 1 - 0.91^49 = 0.990159 and 1 - 0.91^48 = 0.989186; 1 - 0.5^5 = 0.96875 and
// 1 - 0.5^4 = 0.9375; ln 0.05 / ln 0.99 = 298.07 and 1 - 0.99^299 = 0.950464;
// ln 0.5 / ln(1 - 10^-6) = 693146.83 and 1 - (1 - 10^-6)^693147 = 0.500000083.
struct ChanceCase {
  double rate;
  double target;
  std::uint64_t runs;
  double chance;
};

void PrintTo(const ChanceCase& c, std::ostream* os) { *os << c.rate << " for " << c.target; }

class RunsForChance : public testing::TestWithParam<ChanceCase> {};

TEST_P(RunsForChance, IsTheFewestRunsThatReachTheTarget) {
  const std::optional<std::uint64_t> runs = runs_for_chance(GetParam().rate, GetParam().target);
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(*runs, GetParam().runs);
  EXPECT_NEAR(chance_of_a_failure(GetParam().rate, *runs), GetParam().chance, 1e-6);
  EXPECT_GE(chance_of_a_failure(GetParam().rate, *runs), GetParam().target);
  EXPECT_LT(chance_of_a_failure(GetParam().rate, *runs - 1), GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(FixComparison, RunsForChance,
                         testing::Values(ChanceCase{0.09, 0.99, 49, 0.990159}, ChanceCase{1.0, 0.99, 1, 1.0},
                                         ChanceCase{0.5, 0.95, 5, 0.96875}, ChanceCase{0.01, 0.95, 299, 0.950464},
                                         ChanceCase{1e-6, 0.5, 693147, 0.500000083}));

TEST(ChanceOfAFailureEdges, EndsAndTinyRates) {
  EXPECT_EQ(chance_of_a_failure(0.3, 0), 0.0);
  EXPECT_EQ(chance_of_a_failure(0.0, 1000), 0.0);
  EXPECT_EQ(chance_of_a_failure(1.0, 1), 1.0);
  EXPECT_NEAR(chance_of_a_failure(0.09, 48), 0.989186, 1e-6);
  // 1 - (1 - 10^-12)^1000 = 10^-9 - C(1000, 2) 10^-24 + ...: lost to
  // cancellation in 1 - pow(...).
  EXPECT_NEAR(chance_of_a_failure(1e-12, 1000), 9.999999995005e-10, 1e-21);
  for (double rate : {-0.1, 1.1, std::nan("")})
    EXPECT_THROW(chance_of_a_failure(rate, 10), std::invalid_argument) << rate;
}

TEST(RunsForChanceEdges, EmptyWhenNoRunsCanReachIt) {
  EXPECT_EQ(runs_for_chance(0.0, 0.5), std::nullopt);
  EXPECT_EQ(runs_for_chance(-0.1, 0.5), std::nullopt);
  // ln 0.01 / 10^-12 is 4.6 * 10^12 runs.
  EXPECT_EQ(runs_for_chance(1e-12, 0.99), std::nullopt);
}

TEST(RunsForChanceEdges, RejectsWhatIsNotAChance) {
  for (double target : {0.0, 1.0, -0.5, 1.5, std::nan("")})
    EXPECT_THROW(runs_for_chance(0.5, target), std::invalid_argument) << target;
  for (double rate : {1.5, std::nan("")}) EXPECT_THROW(runs_for_chance(rate, 0.5), std::invalid_argument) << rate;
}

}  // namespace
