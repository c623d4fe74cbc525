// What the same orders run again say against their outcomes before: fixed,
// not fixed (still failing, in any class, or newly failing), or nothing to fix.
#include "model/interleave_fix.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Classes = std::vector<RaceClass>;
// The comparisons below count stream and hook as passes, duplicated and lost as failures. One
// failing run is enough to fail an order: {kByStream, kDeliveredTwice} failed, {kByHook, kByHook,
// kByHook} did not.
constexpr RaceClass kByStream = RaceClass::stream;
constexpr RaceClass kByHook = RaceClass::hook;
constexpr RaceClass kDeliveredTwice = RaceClass::duplicated;
constexpr RaceClass kLostMessage = RaceClass::lost;

/// `order` with the classes of its runs.
InterleaveOrderOutcome outcome_of(const InterleaveOrder& order, Classes classes) {
  InterleaveOrderOutcome outcome;
  outcome.order = order;
  outcome.classes = std::move(classes);
  return outcome;
}

/// The 20 orders, each with the classes `classes` gives it and its place among them.
std::vector<InterleaveOrderOutcome> every(const std::function<Classes(const InterleaveOrder&, std::size_t)>& classes) {
  std::vector<InterleaveOrderOutcome> outcomes;
  const std::vector<InterleaveOrder> orders = every_order();
  // Calls `classes` exactly once per order, in ascending place. The counting lambda behind
  // three_still depends on this: a second call for the same order would use up one of its three
  // failures.
  for (std::size_t i = 0; i < orders.size(); ++i) outcomes.push_back(outcome_of(orders[i], classes(orders[i], i)));
  return outcomes;
}

/// The check-then-remove tool: twice in its 12 orders, once elsewhere.
Classes check_then_remove(const InterleaveOrder& order, std::size_t) {
  // An order where one path renames before the other opens gets kByStream, a pass. That holds for
  // 8 of the 20, order 0 among them, since L finishes there before H starts.
  return {each_opens_before_other_renames(order) ? kDeliveredTwice : kByStream};
}
// Passes in every order. Both parameters go unused and are there to fit the signature that every()
// takes.
Classes claims_by_rename(const InterleaveOrder&, std::size_t) { return {kByHook}; }

/// `order` once, with the classes given.
std::vector<InterleaveOrderOutcome> one(std::size_t order, Classes classes) {
  // `order` is a place in every_order() and must be below 20, as operator[] does not check it. The
  // temporary list lives until the whole expression ends, and outcome_of has copied the order out
  // by then.
  return {outcome_of(every_order()[order], std::move(classes))};
}

// One comparison and what it must state. `before` and `now` have to hold the same orders, or
// compare_interleavings throws. `lines` is compared whole, so the sequence of the lines matters as
// well as their wording.
struct FixCase {
  const char* name;
  std::vector<InterleaveOrderOutcome> before;
  std::vector<InterleaveOrderOutcome> now;
  InterleaveFixFinding finding;
  std::vector<std::string> lines;
  // Sizes of the three lists in the result. An order that failed before counts in one of the first
  // two; one that passed before can only add to newly_failing.
  std::size_t fixed, still_failing, newly_failing;
};

TEST(InterleaveFix, StatesForEveryOrderWhetherItsFailureIsGone) {
  const auto rule = [](const InterleaveOrder& order) { return each_opens_before_other_renames(order); };
  std::size_t three_seen = 0;
  const std::vector<InterleaveOrderOutcome> three_still = every([&](const InterleaveOrder& order, std::size_t) {
    // The rule is tested first, so three_seen goes up only at orders that failed before. The first
    // 3 of those fail again and the other 9 pass: 3 still failing, 9 fixed.
    return Classes{rule(order) && three_seen++ < 3 ? kDeliveredTwice : kByHook};
  });
  // The finding depends first on the baseline: if no order failed there it is nothing_to_fix, even
  // when one fails now. Otherwise a single order still or newly failing makes it not_fixed, and
  // fixed needs both lists empty.
  const FixCase cases[] = {
      {"fixed",
       every(check_then_remove),
       every(claims_by_rename),
       InterleaveFixFinding::fixed,
       {"fixed: the 12 orders that delivered twice before deliver exactly once now; exactly once in every order of "
        "these operations (20 orders)"},
       12,
       0,
       0},
      {"partly fixed",
       every(check_then_remove),
       three_still,
       InterleaveFixFinding::not_fixed,
       {"not fixed: 3 of the 12 orders that delivered twice before still fail"},
       9,
       3,
       0},
      {"newly failing",
       every(check_then_remove),
       every([](const InterleaveOrder&, std::size_t i) { return Classes{i == 0 ? kLostMessage : kByHook}; }),
       InterleaveFixFinding::not_fixed,
       {"not fixed: 1 order that passed before fails now",
        "the 12 orders that delivered twice before deliver exactly once now"},
       12,
       0,
       1},
      {"still and newly failing",
       every(check_then_remove),
       every([&](const InterleaveOrder& order, std::size_t i) {
         // 13 orders fail now: the 12 from before and order 0, which had passed. The first line
         // still speaks of 12 orders, and the new failure gets a line of its own.
         return Classes{i == 0 || rule(order) ? kDeliveredTwice : kByHook};
       }),
       InterleaveFixFinding::not_fixed,
       {"not fixed: all 12 orders that delivered twice before still fail", "1 order that passed before fails now"},
       0,
       12,
       1},
      {"nothing failed before",
       every(claims_by_rename),
       every(claims_by_rename),
       InterleaveFixFinding::nothing_to_fix,
       {"nothing to fix: no order failed before (20 orders); this run is judged on its own"},
       0,
       0,
       0},
      {"nothing failed before, one fails now",
       every(claims_by_rename),
       every([](const InterleaveOrder&, std::size_t i) { return Classes{i == 5 ? kDeliveredTwice : kByHook}; }),
       InterleaveFixFinding::nothing_to_fix,
       {"nothing to fix: no order failed before (20 orders); this run is judged on its own",
        "1 order that passed before fails now"},
       0,
       0,
       1},
      // Lost is no better than twice: the order still breaks the promise.
      {"duplicated then lost",
       every(check_then_remove),
       every(
           [&](const InterleaveOrder& order, std::size_t) { return Classes{rule(order) ? kLostMessage : kByStream}; }),
       InterleaveFixFinding::not_fixed,
       {"not fixed: all 12 orders that delivered twice before still fail"},
       0,
       12,
       0},
      // An order that failed in one run of two failed; one that fails in no run now is fixed.
      {"one order, once in two runs",
       one(1, {kByStream, kDeliveredTwice}),
       one(1, {kByHook, kByHook, kByHook}),
       InterleaveFixFinding::fixed,
       {"fixed: the order that delivered twice before delivers exactly once now; exactly once in every order of "
        "these operations (1 order)"},
       1,
       0,
       0},
      {"one order, once in three runs now",
       one(1, {kDeliveredTwice}),
       one(1, {kByHook, kDeliveredTwice, kByHook}),
       InterleaveFixFinding::not_fixed,
       {"not fixed: the order that delivered twice before still fails"},
       0,
       1,
       0},
      {"orders of different classes before",
       every([](const InterleaveOrder&, std::size_t i) {
         // Orders 1 and 2 fail in different classes, so the line can only say that they failed,
         // not that they delivered twice. Order 2 alone fails again, which leaves order 1 fixed: 1
         // of the 2.
         return Classes{i == 1 ? kDeliveredTwice : i == 2 ? kLostMessage : kByHook};
       }),
       every([](const InterleaveOrder&, std::size_t i) { return Classes{i == 2 ? kLostMessage : kByHook}; }),
       InterleaveFixFinding::not_fixed,
       {"not fixed: 1 of the 2 orders that failed before still fails"},
       1,
       1,
       0},
  };
  for (const FixCase& c : cases) {
    const InterleaveFix fix = compare_interleavings(c.before, c.now);
    EXPECT_EQ(fix.finding, c.finding) << c.name;
    EXPECT_EQ(fix.lines, c.lines) << c.name;
    EXPECT_EQ(fix.fixed.size(), c.fixed) << c.name;
    EXPECT_EQ(fix.still_failing.size(), c.still_failing) << c.name;
    EXPECT_EQ(fix.newly_failing.size(), c.newly_failing) << c.name;
    // Counts orders, not runs: one order run twice before and three times now gives 1.
    EXPECT_EQ(fix.orders, c.before.size()) << c.name;
    // Newly failing orders stay out of failed_before: in the "newly failing" case it is 12 + 0,
    // though 1 other order fails now.
    EXPECT_EQ(fix.failed_before, c.fixed + c.still_failing) << c.name;
  }
}

TEST(InterleaveFix, ListsEachFailingOrderWithItsClassBeforeAndNow) {
  const std::vector<InterleaveOrderOutcome> before =
      every([](const InterleaveOrder&, std::size_t i) { return Classes{i == 1 ? kDeliveredTwice : kByStream}; });
  // Compared in the baseline's order, whatever order the run took.
  std::vector<InterleaveOrderOutcome> now =
      every([](const InterleaveOrder&, std::size_t i) { return Classes{i == 1 || i == 7 ? kLostMessage : kByHook}; });
  // Order 7 now lies at place 1 and order 1 at place 7. The changes expected below must still name
  // each order with its own class from before.
  std::swap(now[1], now[7]);
  const InterleaveFix fix = compare_interleavings(before, now);
  // A change holds the order, its class before and its class now. Going from duplicated to lost
  // keeps order 1 among the still failing.
  EXPECT_EQ(fix.still_failing, (std::vector<OrderChange>{{every_order()[1], kDeliveredTwice, kLostMessage}}));
  EXPECT_EQ(fix.newly_failing, (std::vector<OrderChange>{{every_order()[7], kByStream, kLostMessage}}));
  // The text starts with fix.lines, then gives each list under its heading, one indented line per
  // order.
  EXPECT_EQ(interleave_fix_text(fix),
            (std::vector<std::string>{
                "not fixed: the order that delivered twice before still fails", "1 order that passed before fails now",
                "still failing:", "  " + order_text(every_order()[1]) + ": duplicated before, lost now",
                "newly failing:", "  " + order_text(every_order()[7]) + ": stream before, lost now"}));
}

TEST(InterleaveFix, RefusesOtherOrdersThanBefore) {
  const std::vector<InterleaveOrderOutcome> twenty = every(check_then_remove);
  std::vector<InterleaveOrderOutcome> nineteen = twenty;
  nineteen.pop_back();
  std::vector<InterleaveOrderOutcome> one_twice = twenty;
  // There are still 20 outcomes, but the first order appears twice and the last is gone, so equal
  // sizes alone must not be accepted.
  one_twice.back() = one_twice.front();
  // Each faulty list is tried on both sides, because the baseline has to hold every order once
  // just as the new run does.
  for (const auto& [before, now] : {std::pair{twenty, nineteen}, std::pair{nineteen, twenty},
                                    std::pair{twenty, one_twice}, std::pair{one_twice, twenty}})
    EXPECT_THROW(compare_interleavings(before, now), std::invalid_argument);
}

}  // namespace
