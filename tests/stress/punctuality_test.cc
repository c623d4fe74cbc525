// How many races a hunt keeps in flight: when the governor judges a limit,
// which limit it reports as kept, and the lateness it tolerates.
#include "stress/punctuality.h"

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

constexpr double kOnTime = 0.2;
constexpr double kLate = 5;

/// `count` runs of `lateness_ms`, all started under the governor's limit as it is now.
void feed(PunctualityGovernor& governor, std::size_t count, double lateness_ms) {
  const std::uint64_t epoch = governor.epoch;
  for (std::size_t i = 0; i < count; ++i) observe_lateness(governor, epoch, lateness_ms);
}

/// A governor that measured its baseline and found 2 and 4 races on time: at 8 now.
PunctualityGovernor climbed_to_eight() {
  PunctualityGovernor governor = make_punctuality_governor(32, 1);
  feed(governor, kPunctualitySamples, kOnTime);
  feed(governor, kPunctualitySamples, kOnTime);
  feed(governor, kPunctualitySamples, kOnTime);
  return governor;
}

// A limit is on time only once every race in flight has crowded the others:
// at 8 in flight, 7 samples are not enough, although more than
// kPunctualitySamples. Late it is as soon as a quarter of them are (at least
// kPunctualitySamples): the runs that end first started while fewer were in
// flight, and the rest are in flight already, as crowded.
TEST(Punctuality, OnTimeOnceEachRaceInFlightHasASampleLateOnceAQuarterHave) {
  PunctualityGovernor governor = climbed_to_eight();
  ASSERT_EQ(governor.limit, 8u);
  feed(governor, 7, kOnTime);
  EXPECT_EQ(governor.limit, 8u);
  feed(governor, 1, kOnTime);
  EXPECT_EQ(governor.limit, 16u);
  feed(governor, 16, kOnTime);
  ASSERT_EQ(governor.limit, 32u);
  feed(governor, 7, kLate);
  EXPECT_EQ(governor.limit, 32u);
  EXPECT_FALSE(governor.too_many);
  feed(governor, 1, kLate);
  EXPECT_EQ(governor.limit, 16u);
  EXPECT_EQ(governor.too_many, 32u);
  EXPECT_EQ(governor.finding.runs, 8u);
}

// What a hunt reports as kept is the largest limit judged on time: never the
// one it is trying, which may yet be found late.
TEST(Punctuality, KeepsTheLargestLimitJudgedOnTimeNeverOneStillTried) {
  PunctualityGovernor governor = make_punctuality_governor(32, 1);
  feed(governor, kPunctualitySamples, kOnTime);
  EXPECT_EQ(governor.limit, 2u);
  EXPECT_EQ(governor.best_on_time, 1u);
  governor = climbed_to_eight();
  EXPECT_EQ(governor.best_on_time, 4u);
  // 8 late: back to 4, then halfway to the late 8.
  feed(governor, 8, kLate);
  EXPECT_EQ(governor.limit, 4u);
  EXPECT_EQ(governor.best_on_time, 4u);
  feed(governor, kPunctualitySamples, kOnTime);
  EXPECT_EQ(governor.limit, 6u);
  EXPECT_EQ(governor.best_on_time, 4u);
  feed(governor, 6, kOnTime);
  EXPECT_EQ(governor.best_on_time, 6u);
  EXPECT_EQ(governor.limit, 7u);
}

// Bins finer than a millisecond would hold a loaded machine to one race at
// a time over its timer slack alone: they still tolerate a millisecond.
TEST(Punctuality, BinsNarrowerThanAMillisecondStillTolerateOne) {
  EXPECT_EQ(punctuality_tolerance_ms(0.2), 1.0);
  EXPECT_EQ(punctuality_tolerance_ms(1.0), 1.0);
  EXPECT_EQ(punctuality_tolerance_ms(2.5), 2.5);
  PunctualityGovernor governor = make_punctuality_governor(32, punctuality_tolerance_ms(0.2));
  feed(governor, kPunctualitySamples, kOnTime);
  // 0.9 ms later than the baseline: late for a 0.2 ms bin, on time within a millisecond.
  feed(governor, kPunctualitySamples, kOnTime + 0.9);
  EXPECT_EQ(governor.best_on_time, 2u);
  EXPECT_EQ(governor.limit, 4u);
}

}  // namespace
