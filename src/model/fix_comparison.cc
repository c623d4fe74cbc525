#include "model/fix_comparison.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/math/distributions/hypergeometric.hpp>
#include <fmt/format.h>

namespace {

// Asking a stress for more runs than this is no advice anyone can follow.
constexpr std::uint64_t kMostRuns = 1'000'000'000;

// Up to this population Boost's hypergeometric distribution is exact (from
// factorials and prime factors) and takes microseconds. Above it, its prime
// factors take a millisecond a call at 10^5 runs, and its Lanczos path
// subtracts exponents one step at a time: seconds for 1 of 2^29 against 1 of
// 2^29, where a search for a run count calls it thirty times.
constexpr std::uint64_t kBoostPopulationLimit = 1000;

void check_count(ViolationCount count) {
  if (count.violations > count.runs) throw std::invalid_argument("more violations than runs");
}

// log(n! / (sqrt(2 pi n) (n / e)^n)), the error of Stirling's formula:
// its series for large n, where log(n!) itself would cancel away every digit.
long double stirling_error(long double n) {
  constexpr long double kLogSqrtTwoPi = 0.918938533204672741780329736405617639861L;
  if (n <= 15) return std::lgamma(n + 1) - (n + 0.5L) * std::log(n) + n - kLogSqrtTwoPi;
  const long double nn = n * n;
  return (1.0L / 12 - (1.0L / 360 - (1.0L / 1260 - (1.0L / 1680 - 1.0L / 1188 / nn) / nn) / nn) / nn) / n;
}

// x log(x / m) + m - x, without the cancellation when x is near m.
long double deviance(long double x, long double m) {
  if (std::fabs(x - m) < 0.1L * (x + m)) {
    const long double v = (x - m) / (x + m);
    long double s = (x - m) * v;
    long double ej = 2 * x * v;
    const long double v2 = v * v;
    for (int j = 1; j < 1000; ++j) {
      ej *= v2;
      const long double next = s + ej / (2 * j + 1);
      if (next == s) return next;
      s = next;
    }
    return s;
  }
  return x * std::log(x / m) + m - x;
}

// log of the binomial density of k in n at p (q = 1 - p, given apart so
// that neither is made from the other by a cancelling subtraction).
long double log_binomial_density(long double k, long double n, long double p, long double q) {
  if (n == 0) return 0;  // k is 0 too
  if (k == 0) return p < 0.1L ? -deviance(n, n * q) - n * p : n * std::log(q);
  if (k == n) return q < 0.1L ? -deviance(n, n * p) - n * q : n * std::log(p);
  constexpr long double kLogTwoPi = 1.837877066409345483560659472811235279723L;
  const long double body =
      stirling_error(n) - stirling_error(k) - stirling_error(n - k) - deviance(k, n * p) - deviance(n - k, n * q);
  return body - 0.5L * (kLogTwoPi + std::log(k) + std::log1p(-k / n));
}

// P(X <= x) summed the way Boost sums it (the shorter tail, term by term,
// until the terms no longer matter), so the work grows with the spread of X,
// at most half the square root of now.runs, and not with the counts. Long
// double: a population may pass 2^64.
double lower_tail(ViolationCount now, ViolationCount before) {
  const std::uint64_t x = now.violations;
  const long double n = static_cast<long double>(now.runs);
  const long double r = static_cast<long double>(now.violations) + static_cast<long double>(before.violations);
  const long double clean =
      static_cast<long double>(now.runs - now.violations) + static_cast<long double>(before.runs - before.violations);
  const long double population = n + static_cast<long double>(before.runs);
  // Plus k: the runs of `before` without a violation when X is k.
  const long double before_clean_less_x =
      static_cast<long double>(before.runs - before.violations) - static_cast<long double>(now.violations);

  // The first term as Loader's binomial ratio: with p = n / N the three
  // binomial terms keep the huge factorials away from each other. Each is
  // computed by Loader's saddle-point form, in long double: a count near
  // 2^63 neither rounds nor cancels there, where a binomial density in
  // double loses the first digit.
  const long double p = n / population;
  const long double q = (population - n) / population;
  const long double first = std::exp(log_binomial_density(static_cast<long double>(x), r, p, q) +
                                     log_binomial_density(n - static_cast<long double>(x), clean, p, q) -
                                     log_binomial_density(n, population, p, q));

  constexpr long double kNegligible = std::numeric_limits<double>::epsilon();
  const long double mode = std::floor((r + 1) * (n + 1) / (population + 2));
  if (static_cast<long double>(x) < mode) {
    const std::uint64_t lowest =
        now.violations > before.runs - before.violations ? now.violations - (before.runs - before.violations) : 0;
    long double term = first;
    long double sum = first;
    for (std::uint64_t k = x; k > lowest && term > sum * kNegligible; --k) {
      const auto kk = static_cast<long double>(k);
      term *= kk * (before_clean_less_x + kk) / ((n - kk + 1) * (r - kk + 1));
      sum += term;
    }
    return static_cast<double>(std::min(sum, 1.0L));
  }
  const std::uint64_t highest = static_cast<std::uint64_t>(std::min(r, n));
  long double term = first;
  long double above = 0;
  for (std::uint64_t k = x; k < highest; ++k) {
    const auto kk = static_cast<long double>(k);
    term *= (r - kk) * (n - kk) / ((kk + 1) * (before_clean_less_x + kk + 1));
    above += term;
    if (term <= above * kNegligible) break;
  }
  return static_cast<double>(std::clamp(1 - above, 0.0L, 1.0L));
}

std::string count_text(ViolationCount count) { return fmt::format("{} of {}", count.violations, count.runs); }

}  // namespace

std::optional<ViolationCount> parse_violation_count(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // from_chars for an unsigned type takes digits only: no sign, no spaces.
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  const auto violations = number(text.substr(0, slash));
  const auto runs = number(text.substr(slash + 1));
  if (!violations || !runs || *runs == 0 || *violations > *runs) return std::nullopt;
  return ViolationCount{*violations, *runs};
}

double fix_p_value(ViolationCount now, ViolationCount before) {
  check_count(now);
  check_count(before);
  if (now.runs == 0 || before.runs == 0) return 1;
  if (now.runs <= kBoostPopulationLimit && before.runs <= kBoostPopulationLimit &&
      now.runs + before.runs <= kBoostPopulationLimit) {
    const boost::math::hypergeometric_distribution<double> violations_now(
        static_cast<unsigned>(now.violations + before.violations), static_cast<unsigned>(now.runs),
        static_cast<unsigned>(now.runs + before.runs));
    return boost::math::cdf(violations_now, static_cast<unsigned>(now.violations));
  }
  return lower_tail(now, before);
}

std::optional<std::uint64_t> runs_to_show_fix(ViolationCount before, double alpha) {
  if (!(alpha > 0 && alpha < 1)) throw std::invalid_argument("alpha must lie strictly between 0 and 1");
  check_count(before);
  if (before.violations == 0) return std::nullopt;
  // Searched with fix_p_value itself rather than the closed-form product, so
  // the answer is exactly the one the statements then test against.
  const auto shows = [&](std::uint64_t runs) { return fix_p_value({0, runs}, before) < alpha; };
  if (!shows(kMostRuns)) return std::nullopt;
  std::uint64_t not_enough = 0;  // No runs: p is 1.
  std::uint64_t enough = kMostRuns;
  while (enough - not_enough > 1) {
    const std::uint64_t middle = not_enough + (enough - not_enough) / 2;
    (shows(middle) ? enough : not_enough) = middle;
  }
  return enough;
}

FixComparison compare_with_baseline(ViolationCount now, ViolationCount before, std::uint64_t errors) {
  const double p = fix_p_value(now, before);
  const std::string counts = fmt::format("{} against {} before", count_text(now), count_text(before));
  const std::string errored = errors == 0 ? ""
                                          : fmt::format("; {} run{} ended in an error and count{} for neither", errors,
                                                        errors == 1 ? "" : "s", errors == 1 ? "s" : "");
  if (p < kFixSignificance) {
    if (now.violations == 0)
      return {FixFinding::fixed, p, fmt::format("fixed at these settings: {}, {}{}", counts, p_value_text(p), errored)};
    return {FixFinding::lower, p,
            fmt::format("lower at these settings, not fixed: {}, {}{}", counts, p_value_text(p), errored)};
  }
  if (now.violations > 0)
    return {FixFinding::not_shown, p, fmt::format("not shown: {}, {}{}", counts, p_value_text(p), errored)};
  std::string advice;
  if (const auto runs = runs_to_show_fix(before, kFixSignificance))
    advice = fmt::format("run at least {}{}", *runs, errors == 0 ? "" : " that complete");
  else if (before.violations == 0)
    advice = "no number of runs can show it against 0 violations";
  else
    advice = fmt::format("it would take more than {} runs", kMostRuns);
  return {FixFinding::cannot_conclude, p,
          fmt::format("cannot conclude: {} is not enough against {} before ({}){}; {}", count_text(now),
                      count_text(before), p_value_text(p), errored, advice)};
}

std::string p_value_text(double p) {
  if (!(p >= 0 && p <= 1)) throw std::invalid_argument("a p-value lies between 0 and 1");
  if (p < 1e-15) return "p < 1e-15";
  // The exponent after rounding to two digits decides the notation, so
  // 0.0000999 is written as the 0.00010 it rounds to.
  const std::string scientific = fmt::format("{:.1e}", p);
  const std::size_t e = scientific.find('e');
  const int exponent = std::stoi(scientific.substr(e + 1));
  if (exponent >= -4) return fmt::format("p = {:.{}f}", p, 1 - exponent);
  return fmt::format("p = {}e{}", scientific.substr(0, e), exponent);
}

double chance_of_a_failure(double rate, std::uint64_t runs) {
  if (!(rate >= 0 && rate <= 1)) throw std::invalid_argument("a failure rate lies between 0 and 1");
  if (runs == 0 || rate == 0) return 0;
  if (rate == 1) return 1;
  return -std::expm1(static_cast<double>(runs) * std::log1p(-rate));
}

std::optional<std::uint64_t> runs_for_chance(double rate, double target) {
  if (!(target > 0 && target < 1)) throw std::invalid_argument("the target chance must lie strictly between 0 and 1");
  if (std::isnan(rate) || rate > 1) throw std::invalid_argument("a failure rate is at most 1");
  if (rate <= 0) return std::nullopt;
  const double estimate = rate == 1 ? 1 : std::ceil(std::log1p(-target) / std::log1p(-rate));
  if (!(estimate <= static_cast<double>(kMostRuns) + 1)) return std::nullopt;
  // The closed form can land one off where chance_of_a_failure rounds the
  // other way: settled against it, so the two never disagree.
  auto runs = static_cast<std::uint64_t>(std::max(estimate, 1.0));
  while (chance_of_a_failure(rate, runs) < target) ++runs;
  while (runs > 1 && chance_of_a_failure(rate, runs - 1) >= target) --runs;
  if (runs > kMostRuns) return std::nullopt;
  return runs;
}
