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

#include "model/delay_bins.h"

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
BanditDraw draw_delay(const DelayBins& bins, std::span<const BinTally> tallies, std::uint64_t seed, std::uint64_t draw);
