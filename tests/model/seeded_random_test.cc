/*
 * Pins the seeded generator to fixed outputs, then checks the samplers built on it by range,
 * coverage and moments. A seed and a stream number give a SeededRandom, and each draw advances it,
 * so the order of draws within a test decides the numbers. Seeds are fixed, so a statistical test
 * does not pass on one run and fail on the next with the same build.
 */
#include "model/seeded_random.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(SeededRandomGenerator, Splitmix64FromZeroGivesThePublishedSequence) {
  std::uint64_t state = 0;
  EXPECT_EQ(splitmix64(state), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(splitmix64(state), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(splitmix64(state), 0x06c45d188009454fULL);
}

TEST(SeededRandomGenerator, Xoshiro256StarStarGivesTheReferenceSequence) {
  // The reference implementation's first outputs from the state {1, 2, 3, 4}.
  SeededRandom random{{1, 2, 3, 4}};
  // With 2 as the second state word the output is rotl(2 * 5, 7) * 9 = 1280 * 9 = 11520. The
  // update then turns that word into 2 ^ (3 ^ 1) = 0, which is why the second output is 0.
  EXPECT_EQ(next_u64(random), 11520u);
  EXPECT_EQ(next_u64(random), 0u);
  EXPECT_EQ(next_u64(random), 1509978240u);
  EXPECT_EQ(next_u64(random), 1215971899390074240u);
}

TEST(SeededRandomGenerator, SeedingFollowsTheRecipeEverywhere) {
  // From an implementation of the same recipe written apart from this one: a
  // seed replays the same numbers whatever standard library built the program.
  SeededRandom random = seeded_random(20240607, 3);
  EXPECT_EQ(next_u64(random), 0xf7057399a6d30b3aULL);
  EXPECT_EQ(next_u64(random), 0x215a15d8c67a8164ULL);
  EXPECT_EQ(next_u64(random), 0x1cfd2e180d29af92ULL);
}

// The set drops repeats, so two streams that began with the same number would leave fewer than
// 1000 entries.
TEST(SeededRandomGenerator, StreamsOfOneSeedDiffer) {
  std::set<std::uint64_t> firsts;
  for (std::uint64_t stream = 0; stream < 1000; ++stream) {
    SeededRandom random = seeded_random(42, stream);
    firsts.insert(next_u64(random));
  }
  EXPECT_EQ(firsts.size(), 1000u);
  SeededRandom a = seeded_random(1, 0);
  SeededRandom b = seeded_random(2, 0);
  EXPECT_NE(next_u64(a), next_u64(b));
}

TEST(SeededRandomUniform, DoublesStayInTheHalfOpenUnitInterval) {
  SeededRandom random = seeded_random(7, 0);
  double sum = 0;
  for (int i = 0; i < 20000; ++i) {
    const double value = uniform_double(random);
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
    sum += value;
  }
  // The mean of 20000 uniform draws has a standard error of about 0.002, so 0.01 allows nearly
  // five of them.
  EXPECT_NEAR(sum / 20000, 0.5, 0.01);
}

TEST(SeededRandomUniform, IntegersBelowABoundReachEveryValueAndNoOther) {
  SeededRandom random = seeded_random(7, 1);
  for (std::uint64_t bound : {1u, 2u, 3u, 7u, 10u}) {
    std::vector<int> seen(bound, 0);
    for (int i = 0; i < 1000; ++i) {
      const std::uint64_t value = uniform_below(random, bound);
      // Fatal, since the next line indexes seen, which has just bound entries.
      ASSERT_LT(value, bound);
      ++seen[value];
    }
    for (std::uint64_t value = 0; value < bound; ++value) EXPECT_GT(seen[value], 0) << value << " of " << bound;
  }
  // Dividing first keeps the product from overflowing. Two thirds of the 64-bit range is too large
  // to count each value, so only the limit is checked.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 3 * 2;
  for (int i = 0; i < 100; ++i) ASSERT_LT(uniform_below(random, huge), huge);
}

TEST(SeededRandomUniform, RejectsAnEmptyRange) {
  SeededRandom random = seeded_random(7, 2);
  EXPECT_THROW(uniform_below(random, 0), std::invalid_argument);
}

TEST(SeededRandomNormal, HasMeanZeroAndVarianceOne) {
  SeededRandom random = seeded_random(11, 0);
  double sum = 0;
  double sum_squares = 0;
  const int samples = 20000;
  for (int i = 0; i < samples; ++i) {
    const double value = standard_normal(random);
    ASSERT_TRUE(std::isfinite(value));
    sum += value;
    sum_squares += value * value;
  }
  const double mean = sum / samples;
  EXPECT_NEAR(mean, 0.0, 0.03);
  EXPECT_NEAR(sum_squares / samples - mean * mean, 1.0, 0.05);
}

// Sample moments over 20000 draws against the distribution's own: a sampler
// that drifts, or collapses onto its mean, moves one of them.
struct MomentCase {
  double a;
  double b;
};

void PrintTo(const MomentCase& c, std::ostream* os) { *os << "(" << c.a << ", " << c.b << ")"; }

struct Moments {
  double mean = 0;
  double variance = 0;
};

// The sampler is taken by value, but the callers' lambdas hold their generator by reference, so
// each call still advances it.
template <typename Sample>
Moments sample_moments(Sample sample) {
  const int samples = 20000;
  double sum = 0;
  double sum_squares = 0;
  for (int i = 0; i < samples; ++i) {
    const double value = sample();
    sum += value;
    sum_squares += value * value;
  }
  const double mean = sum / samples;
  return {mean, sum_squares / samples - mean * mean};
}

class BetaSample : public testing::TestWithParam<MomentCase> {};

TEST_P(BetaSample, MatchesTheMeanAndVarianceOfBeta) {
  const double a = GetParam().a;
  const double b = GetParam().b;
  // Gives each case its own stream: (2.5, 7) draws from 2507 and (1, 21) from 1021.
  SeededRandom random = seeded_random(2024, static_cast<std::uint64_t>(a * 1000 + b));
  const Moments moments = sample_moments([&] {
    const double value = beta_sample(random, a, b);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda returning
    // double cannot do.
    EXPECT_TRUE(value >= 0 && value <= 1) << value;
    return value;
  });
  EXPECT_NEAR(moments.mean, a / (a + b), 0.01);
  const double variance = a * b / ((a + b) * (a + b) * (a + b + 1));
  // Relative, because the variances differ widely: 1/12 for (1, 1) but about 0.00009 for (101,
  // 901), where a fixed margin could hide a sampler stuck at its mean.
  EXPECT_NEAR(moments.variance, variance, 0.1 * variance);
}

INSTANTIATE_TEST_SUITE_P(SeededRandom, BetaSample,
                         testing::Values(MomentCase{1, 1}, MomentCase{1, 21}, MomentCase{21, 1}, MomentCase{6, 16},
                                         MomentCase{2.5, 7}, MomentCase{11, 11}, MomentCase{101, 901}));

class GammaSample : public testing::TestWithParam<double> {};

TEST_P(GammaSample, MatchesTheMeanAndVarianceOfGamma) {
  const double shape = GetParam();
  SeededRandom random = seeded_random(99, static_cast<std::uint64_t>(shape * 10));
  const Moments moments = sample_moments([&] { return gamma_sample(random, shape); });
  // Gamma(shape, 1) has both mean and variance `shape`; five standard errors
  // of the mean.
  EXPECT_NEAR(moments.mean, shape, 0.035 * std::sqrt(shape));
  EXPECT_NEAR(moments.variance, shape, 0.1 * shape);
}

INSTANTIATE_TEST_SUITE_P(SeededRandom, GammaSample, testing::Values(1.0, 1.5, 4.0, 30.0, 1000.0));

TEST(GammaSampleEdges, RejectsShapesTheMethodDoesNotCover) {
  SeededRandom random = seeded_random(5, 0);
  // NaN compares false with everything, so a bare test for shape < 1 would let it through; it must
  // be refused all the same.
  for (double shape : {0.999, 0.5, 0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(gamma_sample(random, shape), std::invalid_argument) << shape;
  EXPECT_THROW(beta_sample(random, 0.5, 2), std::invalid_argument);
  EXPECT_THROW(beta_sample(random, 2, 0.5), std::invalid_argument);
}

}  // namespace
