// The runs that ended in an error, grouped by what went wrong, as the
// console and the page say it: a stress against a slow tool or on a
// crowded machine fails mostly this way, and the words say why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "model/race_result.h"

/// At most this many kinds of error are told apart; the rest are "other".
inline constexpr std::size_t kErrorKinds = 12;

struct ErrorTally {
  /// By the message's first words, up to its first ':' or ';' ("info.json
  /// missing", "send must exit 0"), and at most kErrorKinds of them.
  std::map<std::string, std::uint64_t> by_kind;
  std::uint64_t other = 0;
};

/// Counts `result` if it ended in an error, of the stress itself.
void tally_error(ErrorTally& tally, const RaceResult& result);

/// "errors by kind:\n  57 info.json missing\n ..." and, where the tool's
/// listener had not written its info.json in time, a line on why; empty
/// without errors. `jobs`: the races in flight the stress kept.
std::string error_tally_text(const ErrorTally& tally, unsigned jobs);
