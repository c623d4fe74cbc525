/*
 * Picks a bin for one draw, either by turn or by Thompson sampling over the tallies, then a delay
 * inside it. Nothing is kept between calls: one generator, made from the seed and the draw number,
 * feeds the bin's choice first and the delay after. Reordering those random calls would change the
 * answers a seed gives.
 */
#include "stress/delay_bandit.h"

#include <algorithm>
#include <stdexcept>

#include "model/seeded_random.h"

namespace {

using std::chrono::microseconds;

// Never above tally.runs, because thompson_choice subtracts it from runs unsigned. Of 10 runs,
// wins of 3 and 4 give 6.
std::uint64_t reward(const BinTally& tally, bool rewarding_violations) {
  if (rewarding_violations) return std::min(tally.violations, tally.runs);
  const std::uint64_t even_wins = std::min(tally.stream_first, tally.hook_first);
  // Compared before doubling, which could wrap.
  return even_wins > tally.runs / 2 ? tally.runs : 2 * even_wins;
}

std::size_t thompson_choice(std::span<const BinTally> tallies, SeededRandom& random) {
  // One violation anywhere switches every bin to that measure, so a bin with even wins but no
  // violation falls to 0.
  const bool rewarding_violations =
      std::any_of(tallies.begin(), tallies.end(), [](const BinTally& tally) { return tally.violations > 0; });
  std::size_t best = 0;
  double best_theta = -1;
  for (std::size_t bin = 0; bin < tallies.size(); ++bin) {
    const BinTally& tally = tallies[bin];
    const std::uint64_t won = reward(tally, rewarding_violations);
    const double theta =
        beta_sample(random, 1.0 + static_cast<double>(won), 1.0 + static_cast<double>(tally.runs - won));
    // Strictly greater: a tie stays with the lower bin.
    if (theta > best_theta) {
      best = bin;
      best_theta = theta;
    }
  }
  return best;
}

microseconds uniform_in_bin(const DelayBins& bins, std::size_t bin, SeededRandom& random) {
  const microseconds lower = bin_lower(bins, bin);
  const bool last = bin + 1 == bins.count;
  // The last bin is closed at max, so max itself can be drawn.
  const std::uint64_t choices = static_cast<std::uint64_t>((bin_upper(bins, bin) - lower).count()) + (last ? 1 : 0);
  // Bounds that coincide leave nothing to draw, except in the last bin, where choices is 1.
  if (choices == 0) return lower;
  return lower + microseconds(static_cast<std::int64_t>(uniform_below(random, choices)));
}

}  // namespace

BanditDraw draw_delay(const DelayBins& bins, std::span<const BinTally> tallies, std::uint64_t seed,
                      std::uint64_t draw) {
  check_bins(bins);
  if (tallies.size() != bins.count) throw std::invalid_argument("one tally per bin is needed");
  SeededRandom random = seeded_random(seed, draw);
  BanditDraw result;
  if (draw % kExplorationPeriod == 0) {
    // With 4 bins, draw 30 explores bin 3 and draw 40 bin 0.
    result.bin = static_cast<std::size_t>((draw / kExplorationPeriod) % bins.count);
    result.explored = true;
  } else {
    result.bin = thompson_choice(tallies, random);
  }
  result.delay = uniform_in_bin(bins, result.bin, random);
  return result;
}
