// Random numbers that every build draws alike. The std:: distributions are
// left alone because their output differs between standard libraries, and a
// seed must replay the same hunt wherever it runs; beyond the integer
// generator the samplers rest only on IEEE arithmetic and libm's sqrt, log
// and cos.
#pragma once

#include <array>
#include <cstdint>

/// The state of a xoshiro256** generator; never all zero.
struct SeededRandom {
  std::array<std::uint64_t, 4> state{};
};

/// splitmix64's output function: a bijection that spreads every input bit
/// over the whole word.
std::uint64_t mix64(std::uint64_t value);

/// Advances a splitmix64 state and returns its next output.
std::uint64_t splitmix64(std::uint64_t& state);

/// Stream `stream` of `seed`: its state is four splitmix64 outputs from
/// mix64(seed ^ mix64(stream)), so neighbouring streams share nothing visible.
SeededRandom seeded_random(std::uint64_t seed, std::uint64_t stream);

/// The next 64 bits.
std::uint64_t next_u64(SeededRandom& random);

/// Uniform in [0, 1), from the top 53 bits of next_u64.
double uniform_double(SeededRandom& random);

/// Uniform in [0, bound) without modulo bias. Throws std::invalid_argument
/// when bound is 0.
std::uint64_t uniform_below(SeededRandom& random, std::uint64_t bound);

/// Standard normal, by Box-Muller (one of the pair; the other is dropped).
double standard_normal(SeededRandom& random);

/// Gamma(shape, 1) by Marsaglia and Tsang's method, for shape >= 1. Throws
/// std::invalid_argument for a smaller or non-finite shape.
double gamma_sample(SeededRandom& random, double shape);

/// Beta(a, b) as X / (X + Y) with X ~ Gamma(a, 1) and Y ~ Gamma(b, 1); a and b
/// at least 1, as for gamma_sample.
double beta_sample(SeededRandom& random, double a, double b);
