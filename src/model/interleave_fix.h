// Whether a change fixed what an earlier --interleave showed: the same
// orders run again, each judged against its outcome before. An order gives
// the same class every time it is run, so no statistics are needed: an
// order that failed before and fails in none of its runs now is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/interleave_order.h"
#include "model/verdict.h"

enum class InterleaveFixFinding : std::uint8_t {
  fixed,           ///< Every order that failed before passes now, and none fails.
  not_fixed,       ///< An order fails now: one that failed before, or one that passed.
  nothing_to_fix,  ///< No order failed before: the run is judged on its own.
};

/// "fixed", "not_fixed", "nothing_to_fix", as the summary names it.
std::string_view interleave_fix_finding_name(InterleaveFixFinding finding);

/// One order's class before and now (InterleaveOrderOutcome::race_class).
struct OrderChange {
  InterleaveOrder order;
  RaceClass before = RaceClass::stream;
  RaceClass now = RaceClass::stream;
  bool operator==(const OrderChange&) const = default;
};

struct InterleaveFix {
  InterleaveFixFinding finding = InterleaveFixFinding::nothing_to_fix;
  std::size_t orders = 0;
  std::size_t failed_before = 0;
  std::vector<OrderChange> fixed;          ///< Failed before, in none of its runs now.
  std::vector<OrderChange> still_failing;  ///< Failed before and in a run now, in any class.
  std::vector<OrderChange> newly_failing;  ///< Passed before, failed in a run now.
  /// The statement, its finding first: "fixed: the 12 orders that delivered
  /// twice before deliver exactly once now; exactly once in every order of
  /// these operations (20 orders)".
  std::vector<std::string> lines;
  bool operator==(const InterleaveFix&) const = default;
};

/// `now` against `before`, order by order (in `before`'s order). Throws
/// std::invalid_argument unless both hold the same orders, each once.
InterleaveFix compare_interleavings(const std::vector<InterleaveOrderOutcome>& before,
                                    const std::vector<InterleaveOrderOutcome>& now);

/// The statement, then the orders still failing and newly failing, each as
/// "  ORDER: duplicated before, lost now" under its heading.
std::vector<std::string> interleave_fix_text(const InterleaveFix& fix);

/// "exactly once in every order of these operations (20 orders)": what a
/// run in which no order failed says.
std::string every_order_passed_line(std::size_t orders);
