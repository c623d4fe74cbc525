/*
 * Judges a rerun of the same orders against their earlier outcomes and words the result. The
 * comparison pairs outcomes by order text, sorts each pair into fixed, still failing or newly
 * failing, and passes over orders that failed neither time. The finding and its sentences then
 * follow from which of those lists are empty, with small helpers choosing singular or plural
 * wording. The text function only lays out a finished result, adding the orders that fail now.
 */
#include "model/interleave_fix.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

namespace {

/// What the orders that failed before did: their class's words where they
/// share one, else "failed".
std::string_view failed_before_did(const std::vector<OrderChange>& fixed, const std::vector<OrderChange>& still) {
  // Together the two lists hold every order that failed before. If all were duplicated, the answer
  // is "delivered twice"; one lost among them makes it "failed", as does an empty pair of lists.
  std::vector<RaceClass> classes;
  for (const auto* list : {&fixed, &still})
    for (const OrderChange& change : *list) classes.push_back(change.before);
  const bool shared = !classes.empty() &&
                      std::all_of(classes.begin(), classes.end(), [&](RaceClass c) { return c == classes.front(); });
  // The view stays valid after the temporary FailureWords is gone because it points at a string
  // literal.
  return shared ? failure_words(classes.front()).did : "failed";
}

std::string fixed_part(std::size_t failed_before, std::string_view did) {
  if (failed_before == 1) return fmt::format("the order that {} before delivers exactly once now", did);
  return fmt::format("the {} orders that {} before deliver exactly once now", failed_before, did);
}

// Called only when at least one order still fails. The single-order case is tested first, so "all
// 1 orders" cannot appear; 3 still failing of 12 reads "3 of the 12 orders that ... before still
// fail".
std::string still_part(std::size_t still, std::size_t failed_before, std::string_view did) {
  if (failed_before == 1) return fmt::format("the order that {} before still fails", did);
  if (still == failed_before) return fmt::format("all {} orders that {} before still fail", still, did);
  return fmt::format("{} of the {} orders that {} before still {}", still, failed_before, did,
                     still == 1 ? "fails" : "fail");
}

std::string newly_part(std::size_t newly) {
  return newly == 1 ? "1 order that passed before fails now"
                    : fmt::format("{} orders that passed before fail now", newly);
}

}  // namespace

std::string_view interleave_fix_finding_name(InterleaveFixFinding finding) {
  switch (finding) {
    case InterleaveFixFinding::fixed: return "fixed";
    case InterleaveFixFinding::not_fixed: return "not_fixed";
    case InterleaveFixFinding::nothing_to_fix: return "nothing_to_fix";
  }
  return "not_fixed";
}

std::string every_order_passed_line(std::size_t orders) {
  return fmt::format("exactly once in every order of these operations ({} {})", orders,
                     orders == 1 ? "order" : "orders");
}

InterleaveFix compare_interleavings(const std::vector<InterleaveOrderOutcome>& before,
                                    const std::vector<InterleaveOrderOutcome>& now) {
  // Keyed by text because that identifies an order step by step. The pointers refer into `now`,
  // which outlives the map.
  std::map<std::string, const InterleaveOrderOutcome*> now_by_order;
  for (const InterleaveOrderOutcome& outcome : now)
    if (!now_by_order.emplace(order_text(outcome.order), &outcome).second)
      throw std::invalid_argument("an order is given twice now: " + order_text(outcome.order));
  // With `now` free of repeats and both sizes equal, finding and erasing a match for each order
  // before proves that the two sets are the same.
  if (now.size() != before.size()) throw std::invalid_argument("other orders now than before");
  InterleaveFix fix;
  fix.orders = before.size();
  for (const InterleaveOrderOutcome& was : before) {
    const auto found = now_by_order.find(order_text(was.order));
    if (found == now_by_order.end())
      throw std::invalid_argument("an order before is not among those now: " + order_text(was.order));
    const InterleaveOrderOutcome& is = *found->second;
    now_by_order.erase(found);  // So that an order given twice before is found missing.
    const OrderChange change{was.order, was.race_class(), is.race_class()};
    // One failing run is enough to count an order as failed, on either side: an order that failed
    // before and fails in 1 of 50 runs now is still failing.
    if (was.failed_once()) {
      ++fix.failed_before;
      (is.failed_once() ? fix.still_failing : fix.fixed).push_back(change);
    } else if (is.failed_once()) {
      fix.newly_failing.push_back(change);
    }
  }
  const std::string_view did = failed_before_did(fix.fixed, fix.still_failing);
  // Decided by the earlier outcomes alone: with none failed before and 2 failing now, the finding
  // stays nothing_to_fix and a second line names the 2.
  if (fix.failed_before == 0) {
    fix.finding = InterleaveFixFinding::nothing_to_fix;
    fix.lines.push_back(fmt::format("nothing to fix: no order failed before ({} {}); this run is judged on its own",
                                    fix.orders, fix.orders == 1 ? "order" : "orders"));
    if (!fix.newly_failing.empty()) fix.lines.push_back(newly_part(fix.newly_failing.size()));
  } else if (fix.still_failing.empty() && fix.newly_failing.empty()) {
    fix.finding = InterleaveFixFinding::fixed;
    fix.lines.push_back(
        fmt::format("fixed: {}; {}", fixed_part(fix.failed_before, did), every_order_passed_line(fix.orders)));
  } else {
    // Reached with failures before and at least one now, so curing every old failure is not enough
    // if another order broke.
    fix.finding = InterleaveFixFinding::not_fixed;
    if (!fix.still_failing.empty()) {
      fix.lines.push_back("not fixed: " + still_part(fix.still_failing.size(), fix.failed_before, did));
      if (!fix.newly_failing.empty()) fix.lines.push_back(newly_part(fix.newly_failing.size()));
    } else {
      // Every old failure is cured here, so the new ones lead and the cured ones follow: "not
      // fixed: 1 order that passed before fails now", then the line on those that deliver exactly
      // once.
      fix.lines.push_back("not fixed: " + newly_part(fix.newly_failing.size()));
      fix.lines.push_back(fixed_part(fix.failed_before, did));
    }
  }
  return fix;
}

std::vector<std::string> interleave_fix_text(const InterleaveFix& fix) {
  std::vector<std::string> text = fix.lines;
  // Adds nothing for an empty list, so no heading stands alone. Fixed orders are never listed,
  // only counted in the statement.
  const auto list = [&](std::string_view heading, const std::vector<OrderChange>& changes) {
    if (changes.empty()) return;
    text.push_back(std::string(heading));
    for (const OrderChange& change : changes)
      text.push_back(fmt::format("  {}: {} before, {} now", order_text(change.order), class_name(change.before),
                                 class_name(change.now)));
  };
  list("still failing:", fix.still_failing);
  list("newly failing:", fix.newly_failing);
  return text;
}
