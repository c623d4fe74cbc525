#include "model/delay_bins.h"

#include <algorithm>
#include <stdexcept>

namespace {

using std::chrono::microseconds;

// Wide enough for (max - min) * bin, which may pass 64 bits on its way to
// the division; __extension__ keeps -Wpedantic quiet about the GCC type.
__extension__ using Wide = unsigned __int128;

void check_bin(const DelayBins& bins, std::size_t bin) {
  check_bins(bins);
  if (bin >= bins.count) throw std::invalid_argument("no such bin in the delay range");
}

std::uint64_t span_of(const DelayBins& bins) { return static_cast<std::uint64_t>((bins.max - bins.min).count()); }

// bin_lower without the checks, for callers that made them.
microseconds lower_edge(const DelayBins& bins, std::size_t bin) {
  const Wide offset = static_cast<Wide>(span_of(bins)) * bin / bins.count;
  return bins.min + microseconds(static_cast<std::int64_t>(offset));
}

microseconds upper_edge(const DelayBins& bins, std::size_t bin) {
  return bin + 1 == bins.count ? bins.max : lower_edge(bins, bin + 1);
}

// Milliseconds with the fraction only as long as it needs to be.
std::string milliseconds_text(microseconds delay) {
  const auto whole = static_cast<std::uint64_t>(delay.count());
  std::string text = std::to_string(whole / 1000);
  std::string fraction = std::to_string(1000 + whole % 1000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

}  // namespace

void check_bins(const DelayBins& bins) {
  if (bins.count == 0) throw std::invalid_argument("a delay range needs at least one bin");
  if (bins.min.count() < 0) throw std::invalid_argument("a delay range cannot start below 0");
  if (bins.min > bins.max) throw std::invalid_argument("a delay range cannot end before it starts");
}

microseconds bin_lower(const DelayBins& bins, std::size_t bin) {
  check_bin(bins, bin);
  return lower_edge(bins, bin);
}

microseconds bin_upper(const DelayBins& bins, std::size_t bin) {
  check_bin(bins, bin);
  return upper_edge(bins, bin);
}

std::size_t bin_of(const DelayBins& bins, microseconds delay) {
  check_bins(bins);
  // A range of one delay holds nothing but max, wherever the delay lies.
  if (delay >= bins.max || bins.min == bins.max) return bins.count - 1;
  // The last bin whose lower edge is at most the delay: floor(span * i /
  // count) <= offset holds exactly for i <= ((offset + 1) * count - 1) / span.
  // It passes over empty bins, even at min, whose edge is the next one's.
  const auto offset = static_cast<std::uint64_t>((std::max(delay, bins.min) - bins.min).count());
  const Wide bin = ((static_cast<Wide>(offset) + 1) * bins.count - 1) / span_of(bins);
  return static_cast<std::size_t>(bin);
}

std::string bin_label(const DelayBins& bins, std::size_t bin) {
  check_bin(bins, bin);
  return milliseconds_text(lower_edge(bins, bin)) + ".." + milliseconds_text(upper_edge(bins, bin)) + " ms";
}

bool contested(const BinTally& tally) { return tally.stream_first > 0 && tally.hook_first > 0; }

void count_in_tally(BinTally& tally, HuntSignal signal, std::uint64_t runs) {
  switch (signal) {
    case HuntSignal::stream_won: tally.stream_first += runs; break;
    case HuntSignal::hook_won: tally.hook_first += runs; break;
    case HuntSignal::violation: tally.violations += runs; break;
    case HuntSignal::nothing: return;
  }
  tally.runs += runs;
}
