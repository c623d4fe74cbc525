// Which hook delay a hunt tries next. The stream listener and the hook check
// collide only within a narrow band of delays; the hunt splits the
// --hook-delay range into bins and spends its runs where they have shown a
// violation or, before any has, where both paths have delivered first. A
// tenth of the runs still goes round every bin in turn, so each bin's rate
// rests on runs the bandit did not pick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

/// A --hook-delay range split into `count` equal bins (count >= 1; a range
/// with min == max is one bin). Delays in microseconds, 0 <= min <= max.
/// Edges are whole microseconds: bin i starts at min + floor((max - min) * i /
/// count), so a remainder is spread over the bins. When there are more bins
/// than microseconds in the range some bins are empty: no delay falls in them,
/// and a draw in one gets its lower edge.
struct DelayBins {
  std::chrono::microseconds min{0};
  std::chrono::microseconds max{0};
  std::size_t count = 1;
};

/// Bin i covers [lower, upper); the last bin also holds max. Every function
/// taking a DelayBins throws std::invalid_argument for count 0, a negative
/// min or min > max, and one taking a bin for a bin outside [0, count).
std::chrono::microseconds bin_lower(const DelayBins& bins, std::size_t bin);
std::chrono::microseconds bin_upper(const DelayBins& bins, std::size_t bin);

/// The bin holding `delay`, clamped into the range: below min is the first
/// bin, max and above the last.
std::size_t bin_of(const DelayBins& bins, std::chrono::microseconds delay);

/// The bin's edges in milliseconds for the console's map, "lower..upper ms"
/// with up to three decimals and no trailing zeros: "0..2 ms", "1.25..2.5 ms".
std::string bin_label(const DelayBins& bins, std::size_t bin);

/// What the runs in one bin have shown so far.
struct BinTally {
  std::uint64_t runs = 0;          ///< Runs counted (the caller leaves out interrupted runs and errors).
  std::uint64_t stream_first = 0;  ///< Runs the stream alone delivered.
  std::uint64_t hook_first = 0;    ///< Runs the hook check alone delivered.
  std::uint64_t violations = 0;    ///< Exactly-once violations (both, neither, another run's token).
  bool operator==(const BinTally&) const = default;
};

/// Both paths have delivered first in this bin: the two meet here.
bool contested(const BinTally& tally);

/// Draws whose number is a multiple of this go round the bins in turn.
inline constexpr std::uint64_t kExplorationPeriod = 10;

struct BanditDraw {
  std::size_t bin = 0;
  bool explored = false;               ///< One of the evenly spread share, not the bandit's choice.
  std::chrono::microseconds delay{0};  ///< Uniform in the bin, whole microseconds.
  bool operator==(const BanditDraw&) const = default;
};

/// Draw number `draw` (0, 1, 2, ...) of a hunt seeded with `seed`, given the
/// tallies so far, one per bin. A pure function: the same tallies, seed and
/// draw give the same answer on every machine.
///
/// Draw d with d % kExplorationPeriod == 0 explores bin (d / kExplorationPeriod)
/// % count. Every other draw is Thompson sampling: each bin b draws theta_b ~
/// Beta(1 + reward_b, 1 + runs_b - reward_b) and the largest wins, the lowest
/// bin on a tie. reward_b is violations_b once any bin has a violation, and
/// before that 2 * min(stream_first_b, hook_first_b), largest where the two
/// paths win equally often; either is clamped to runs_b. The delay is uniform
/// over the bin's whole microseconds, the last bin's including max.
///
/// Throws std::invalid_argument for invalid bins (see bin_lower) or when
/// tallies.size() != bins.count.
BanditDraw draw_delay(const DelayBins& bins, std::span<const BinTally> tallies, std::uint64_t seed,
                      std::uint64_t draw);
