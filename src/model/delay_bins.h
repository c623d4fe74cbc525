// A --hook-delay range split into bins, and what the runs in a bin have
// shown: the values a hunt plans with and every report maps by.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/verdict.h"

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

/// Adds `runs` runs that told the hunt `signal`; runs that tell nothing are left out.
void count_in_tally(BinTally& tally, HuntSignal signal, std::uint64_t runs = 1);

/// Both paths have delivered first in this bin: the two meet here.
bool contested(const BinTally& tally);

/// Throws std::invalid_argument for count 0, a negative min or min > max.
void check_bins(const DelayBins& bins);
