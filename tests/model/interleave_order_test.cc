// The orders --interleave tries and what a set of their results says.
#include "model/interleave_order.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(InterleaveOrder, EveryOrderIsEachInterleavingOfTheTwoPathsThreeStepsOnce) {
  const std::vector<InterleaveOrder> orders = every_order();
  std::set<std::string> texts;
  for (const InterleaveOrder& order : orders) {
    texts.insert(order_text(order));
    // parse_order also accepts orders that leave steps out, so the size is checked apart from it.
    // Six steps, three for each path, can be interleaved in C(6,3) = 20 ways, so 20 distinct texts
    // are the full set.
    ASSERT_EQ(order.size(), 6u);
    std::string error;
    // Each path's steps in their own order, each once: what the parser accepts.
    EXPECT_TRUE(parse_order(order_text(order), error)) << order_text(order) << ": " << error;
  }
  EXPECT_EQ(orders.size(), 20u);
  EXPECT_EQ(texts.size(), 20u);
  EXPECT_EQ(order_text(orders.front()), "L:list,L:open,L:rename,H:list,H:open,H:rename");
}

TEST(InterleaveOrder, WithTheSendTheTwentyOrdersComeFirstThenTheSendsRenameAfterEachLeadingListing) {
  const std::vector<InterleaveOrder> without = every_order();
  const std::vector<InterleaveOrder> orders = every_order_with_send();
  // An ASSERT, because std::equal below reads as many elements from `orders` as `without` holds
  // and would run past the end of a shorter list.
  ASSERT_EQ(orders.size(), 30u);
  EXPECT_TRUE(std::equal(without.begin(), without.end(), orders.begin()));
  std::set<std::string> texts;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    texts.insert(order_text(orders[i]));
    EXPECT_EQ(holds_send(orders[i]), i >= 20) << order_text(orders[i]);
    std::string error;
    EXPECT_TRUE(parse_order(order_text(orders[i]), error)) << order_text(orders[i]) << ": " << error;
    // What follows applies to the 10 orders with the send. After L:list and S:rename, L's two
    // remaining steps and H's three can be interleaved in C(5,2) = 10 ways.
    if (i < 20) continue;
    EXPECT_TRUE(order_text(orders[i]).starts_with("L:list,S:rename,")) << order_text(orders[i]);
    InterleaveOrder without_send = orders[i];
    // Takes out S:rename, which the check above found in second place. The six steps left must be
    // one of the 20 orders without the send.
    without_send.erase(without_send.begin() + 1);
    EXPECT_NE(std::find(without.begin(), without.end(), without_send), without.end()) << order_text(orders[i]);
  }
  EXPECT_EQ(texts.size(), 30u);
}

// A text the parser must refuse and its exact message, which quotes the step at fault.
struct BadOrder {
  const char* text;
  const char* error;
};

TEST(InterleaveOrder, ParsingRefusesWhatNoPathDoes) {
  // A trailing comma leaves an empty step, reported as '', while a wholly empty text has its own
  // message. S:open counts as no step at all, since rename is the only step the send has.
  const BadOrder cases[] = {
      {"L:open", "'L:open' out of place: each path's steps come as list, open, rename, each once"},
      {"L:list,L:list", "'L:list' out of place: each path's steps come as list, open, rename, each once"},
      {"L:list,X:open", "'X:open' is no step: a step is L or H, a colon, and list, open or rename"},
      {"L:list,", "'' is no step: a step is L or H, a colon, and list, open or rename"},
      {"", "an order needs at least one step"},
      {"H:list,S:rename",
       "'S:rename' out of place: the send renames once, before the hook check's steps (the hook check starts once "
       "the send has exited)"},
      {"S:rename,L:list,S:rename",
       "'S:rename' out of place: the send renames once, before the hook check's steps (the hook check starts once "
       "the send has exited)"},
      {"L:list,S:open", "'S:open' is no step: a step is L or H, a colon, and list, open or rename"},
  };
  for (const BadOrder& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_order(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(InterleaveOrder, AShortOrderIsFollowedByTheStepsItLeavesOutTheListenersFirst) {
  std::string error;
  auto order = parse_order("H:list,L:list,H:open", error);
  // An ASSERT, since the next line dereferences the result. The steps missing are L:open, L:rename
  // and H:rename, and they are added in that sequence.
  ASSERT_TRUE(order) << error;
  EXPECT_EQ(order_text(whole_order(*order)), "H:list,L:list,H:open,L:open,L:rename,H:rename");
}

/// Flags over every order: failed where `rule` holds.
std::vector<bool> failing_where(const std::vector<InterleaveOrder>& orders, bool (*rule)(const InterleaveOrder&)) {
  std::vector<bool> failed;
  // One flag per order at the same place, as the functions that take both lists match them by
  // index.
  for (const InterleaveOrder& order : orders) failed.push_back(rule(order));
  return failed;
}

TEST(InterleaveOrder, TheRuleOfAReadThenMarkToolIsNamedAndItsShortestCommandFailsInEveryOrderBeginningSo) {
  const std::vector<InterleaveOrder> orders = every_order();
  const std::vector<bool> failed = failing_where(orders, each_opens_before_other_renames);
  std::size_t count = 0;
  for (bool f : failed) count += f ? 1 : 0;
  // L renames before H opens in 4 orders, with H:list at any of 4 places among L's steps, and the
  // reverse holds in 4 more: 20 - 4 - 4 = 12.
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(failing_orders_rule(orders, failed),
            "every order where each path opens the message before the other renames or removes it");
  for (std::size_t i = 0; i < orders.size(); ++i) {
    if (!failed[i]) continue;
    const InterleaveOrder prefix = shortest_failing_prefix(orders, failed, i);
    // Every order that begins so failed, and one step shorter some order that begins so passed.
    for (std::size_t j = 0; j < orders.size(); ++j) {
      if (std::equal(prefix.begin(), prefix.end(), orders[j].begin())) {
        EXPECT_TRUE(failed[j]) << order_text(prefix);
      }
    }
    // Needs a prefix of at least one step. An empty one would begin all 20 orders, 8 of which
    // passed.
    const InterleaveOrder shorter(prefix.begin(), prefix.end() - 1);
    bool some_passed = false;
    for (std::size_t j = 0; j < orders.size(); ++j)
      some_passed = some_passed || (!failed[j] && std::equal(shorter.begin(), shorter.end(), orders[j].begin()));
    EXPECT_TRUE(some_passed) << order_text(prefix);
  }
  // After L:list,L:open,H:list the next step could still be L:rename, and that order passes. Once
  // H:open is there, both paths have opened before either renames, so whatever follows fails.
  EXPECT_EQ(order_text(shortest_failing_prefix(orders, failed, 2)), "L:list,L:open,H:list,H:open");
}

TEST(InterleaveOrder, ALostUpdateIsNamedByTheSendsRenameFollowingTheListingAndItsCommandBeginsSo) {
  const std::vector<InterleaveOrder> orders = every_order_with_send();
  const std::vector<bool> lost = failing_where(orders, send_renames_after_listener_lists);
  // Only the 10 orders that hold the send can match, and they stand at places 20 to 29.
  EXPECT_EQ(std::count(lost.begin(), lost.end(), true), 10);
  EXPECT_EQ(failing_orders_rule(orders, lost), "every order where the send's rename follows the listener's listing");
  // Place 20 is the first order with the send. L:list alone is too short, because it also begins
  // orders without the send, and those passed.
  EXPECT_EQ(order_text(shortest_failing_prefix(orders, lost, 20)), "L:list,S:rename");
  // The listing passed over the message, so none of those orders reads it twice.
  const std::vector<bool> twice = failing_where(orders, each_opens_before_other_renames);
  // Still 12, as among the 20 orders alone: the rule must not hold for an order where the send
  // renames after the listener lists, even if both paths open before either renames.
  EXPECT_EQ(std::count(twice.begin(), twice.end(), true), 12);
  EXPECT_EQ(failing_orders_rule(orders, twice),
            "every order where each path opens the message before the other renames or removes it");
}

TEST(InterleaveOrder, FailuresFollowingNoKnownRuleAreNamedByNone) {
  const std::vector<InterleaveOrder> orders = every_order();
  std::vector<bool> failed(orders.size(), false);
  // In order 0 L is done before H starts, so the rule about opening does not cover it, and the
  // name comes back empty. When all orders fail, the answer is "every order".
  failed[0] = true;
  EXPECT_EQ(failing_orders_rule(orders, failed), "");
  EXPECT_EQ(failing_orders_rule(orders, std::vector<bool>(orders.size(), true)), "every order");
}

}  // namespace
