// Whether a change fixed what a baseline stress showed: a one-sided Fisher
// exact test of two violation counts, and how many runs it takes to say so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Violations seen in runs: "V of N".
struct ViolationCount {
  std::uint64_t violations = 0;
  std::uint64_t runs = 0;
  bool operator==(const ViolationCount&) const = default;
};

/// "V/N" as given to --baseline: digits only, N >= 1, V <= N. Empty when
/// malformed or when a number does not fit.
std::optional<ViolationCount> parse_violation_count(std::string_view text);

/// One-sided Fisher exact test that `now` has a lower violation rate than
/// `before`: P(X <= now.violations) for X hypergeometric (population
/// now.runs + before.runs, successes now.violations + before.violations,
/// draws now.runs). 1 when a side has no runs. Throws std::invalid_argument
/// when a side has more violations than runs.
double fix_p_value(ViolationCount now, ViolationCount before);

/// The fewest runs without a violation that show a fix against `before` at
/// `alpha` (in (0, 1)): the smallest M with fix_p_value({0, M}, before) <
/// alpha. Empty when no number of runs can (before has no violations) or when
/// it would take more than 10^9. Throws std::invalid_argument for an alpha
/// out of range or an impossible `before`.
std::optional<std::uint64_t> runs_to_show_fix(ViolationCount before, double alpha);

/// The significance every statement about a fix uses.
inline constexpr double kFixSignificance = 0.01;

/// fixed: none now, fewer than chance allows; lower: some now, significantly
/// fewer; not_shown: violations now, not significantly fewer; cannot_conclude:
/// none now, but too few runs completed to tell a fix from chance.
enum class FixFinding { fixed, lower, not_shown, cannot_conclude };

/// A finding with its p-value and the sentence that states it.
struct FixComparison {
  FixFinding finding = FixFinding::not_shown;
  double p = 1;
  std::string line;
  bool operator==(const FixComparison&) const = default;
};

/// What a stress's violations say against a baseline at kFixSignificance,
/// from its completed runs (`now`) alone: a run that ended in an error
/// neither passes nor fails the fix, and `errors` such runs are only named.
/// A line such as "fixed at these settings: 0 of 600 against 54 of 600
/// before, p < 1e-15" or "cannot conclude: 0 of 20 is not enough against 54
/// of 600 before (p = 0.16); run at least 52". Throws std::invalid_argument
/// when a side has more violations than runs.
FixComparison compare_with_baseline(ViolationCount now, ViolationCount before, std::uint64_t errors = 0);

/// A p-value as statements write it: "p < 1e-15" below 1e-15, otherwise
/// "p = " and two significant digits, in plain decimals down to 1e-4
/// ("p = 0.18", "p = 0.0012") and in scientific notation below ("p = 2.1e-12").
/// Throws std::invalid_argument for a value that is not a probability.
std::string p_value_text(double p);

/// The chance that `runs` independent runs, each failing with probability
/// `rate` (in [0, 1]), fail at least once: 1 - (1 - rate)^runs. Throws
/// std::invalid_argument for a rate out of range.
double chance_of_a_failure(double rate, std::uint64_t runs);

/// The fewest runs that fail at least once with probability >= `target` (in
/// (0, 1)) when each fails with probability `rate` (at most 1), as
/// chance_of_a_failure computes it. Empty for a rate of 0 or below, or when it
/// would take more than 10^9 runs. Throws std::invalid_argument for a target
/// out of range or a rate above 1 or NaN.
std::optional<std::uint64_t> runs_for_chance(double rate, double target);
