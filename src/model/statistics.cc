#include "model/statistics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/math/distributions/binomial.hpp>

namespace {

using Binomial = boost::math::binomial_distribution<double>;

void check_confidence(double confidence) {
  if (!(confidence > 0 && confidence < 1)) throw std::invalid_argument("confidence must lie strictly between 0 and 1");
}

// Values within this relative distance of a rounding step count as on it:
// 0.05 * 100 must print 5.00%, not 5.01%, although the product is a hair
// above 5 in binary. The statistics themselves are far less exact than this.
constexpr double kStepTolerance = 1e-12;

std::string percent(double fraction, int decimals, bool up) {
  if (decimals < 0 || decimals > 9) throw std::invalid_argument("decimals must be 0..9");
  if (!std::isfinite(fraction)) throw std::invalid_argument("fraction must be finite");
  const double scaled = fraction * 100 * std::pow(10.0, decimals);
  const double slack = kStepTolerance * std::max(1.0, std::fabs(scaled));
  const double steps = up ? std::ceil(scaled - slack) : std::floor(scaled + slack);
  // Digits from the integer count of steps, so printing cannot round again.
  const bool negative = steps < 0;
  std::string digits = std::to_string(static_cast<long long>(std::fabs(steps)));
  if (decimals > 0) {
    if (digits.size() <= static_cast<std::size_t>(decimals))
      digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
  }
  return (negative ? "-" : "") + digits + "%";
}

}  // namespace

RateInterval clopper_pearson(std::uint64_t failures, std::uint64_t runs, double confidence) {
  check_confidence(confidence);
  if (failures > runs) throw std::invalid_argument("more failures than runs");
  if (runs == 0) return {0, 1};
  const double alpha_each_side = (1 - confidence) / 2;
  const auto n = static_cast<double>(runs);
  const auto k = static_cast<double>(failures);
  return {Binomial::find_lower_bound_on_p(n, k, alpha_each_side, Binomial::clopper_pearson_exact_interval),
          Binomial::find_upper_bound_on_p(n, k, alpha_each_side, Binomial::clopper_pearson_exact_interval)};
}

double zero_failure_bound(std::uint64_t runs, double confidence) {
  check_confidence(confidence);
  if (runs == 0) return 1;
  // The one-sided exact upper bound for no failures is 1 - alpha^(1/n).
  return Binomial::find_upper_bound_on_p(static_cast<double>(runs), 0, 1 - confidence,
                                         Binomial::clopper_pearson_exact_interval);
}

std::string percent_rounded_up(double fraction, int decimals) { return percent(fraction, decimals, true); }

std::string percent_rounded_down(double fraction, int decimals) { return percent(fraction, decimals, false); }

std::string percent_interval(const RateInterval& interval, int decimals) {
  return percent_rounded_down(interval.lower, decimals) + " to " + percent_rounded_up(interval.upper, decimals);
}
