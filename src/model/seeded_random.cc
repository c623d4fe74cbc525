#include "model/seeded_random.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {

std::uint64_t rotate_left(std::uint64_t value, int shift) { return (value << shift) | (value >> (64 - shift)); }

// 2^-53: maps the top 53 bits onto the doubles of [0, 1) spaced evenly.
constexpr double kUnitStep = 0x1.0p-53;

// In (0, 1]: the logarithms below must never see 0.
double uniform_positive(SeededRandom& random) { return 1.0 - uniform_double(random); }

}  // namespace

std::uint64_t mix64(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

std::uint64_t splitmix64(std::uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  return mix64(state);
}

SeededRandom seeded_random(std::uint64_t seed, std::uint64_t stream) {
  std::uint64_t state = mix64(seed ^ mix64(stream));
  SeededRandom random;
  // Four successive outputs of a bijection are never all zero, the one state
  // xoshiro cannot leave.
  for (std::uint64_t& word : random.state) word = splitmix64(state);
  return random;
}

std::uint64_t next_u64(SeededRandom& random) {
  std::array<std::uint64_t, 4>& s = random.state;
  const std::uint64_t result = rotate_left(s[1] * 5, 7) * 9;
  const std::uint64_t shifted = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= shifted;
  s[3] = rotate_left(s[3], 45);
  return result;
}

double uniform_double(SeededRandom& random) { return static_cast<double>(next_u64(random) >> 11) * kUnitStep; }

std::uint64_t uniform_below(SeededRandom& random, std::uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("uniform_below needs a positive bound");
  // Values below 2^64 mod bound would make the low residues more likely.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const std::uint64_t value = next_u64(random);
    if (value >= threshold) return value % bound;
  }
}

double standard_normal(SeededRandom& random) {
  const double radius = std::sqrt(-2.0 * std::log(uniform_positive(random)));
  return radius * std::cos(2.0 * std::numbers::pi * uniform_double(random));
}

double gamma_sample(SeededRandom& random, double shape) {
  if (!(shape >= 1.0) || !std::isfinite(shape))
    throw std::invalid_argument("gamma_sample needs a finite shape of at least 1");
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x = 0;
    double v = 0;
    do {
      x = standard_normal(random);
      v = 1.0 + c * x;
    } while (v <= 0);
    v = v * v * v;
    const double u = uniform_positive(random);
    const double x_squared = x * x;
    // The cheap squeeze accepts nearly every candidate without a logarithm.
    if (u < 1.0 - 0.0331 * x_squared * x_squared) return d * v;
    if (std::log(u) < 0.5 * x_squared + d * (1.0 - v + std::log(v))) return d * v;
  }
}

double beta_sample(SeededRandom& random, double a, double b) {
  const double x = gamma_sample(random, a);
  const double y = gamma_sample(random, b);
  return x / (x + y);
}
