// Why a hunt kept the number of races in flight it kept: the judgement of
// its governor (stress/punctuality.h) that found one more too many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

/// Why the governor found a number in flight to be too many.
enum class GovernorLimit : std::uint8_t {
  none,            ///< Nothing held it: the most --jobs allows, or never more was tried.
  late,            ///< Hook checks started later than with one in flight.
  slow_tool,       ///< The tool's runs took several times longer than with one in flight.
  early_delivery,  ///< The listener delivered well before the program saw the send exit.
  slow_start,      ///< A listener took most of the race's pause to publish its info.json.
  load_errors,     ///< Runs ended in errors that load can cause.
  fewer_meetings,  ///< The two paths met less often per second than at fewer in flight.
};

/// "none", "late", "slow_tool", "early_delivery", "slow_start", "load_errors", "fewer_meetings": as summaries
/// spell it.
std::string_view governor_limit_name(GovernorLimit limit);
std::optional<GovernorLimit> governor_limit_from_name(std::string_view name);

/// The judgement that found a number in flight too many, as the reports word it.
struct GovernorFinding {
  GovernorLimit limit = GovernorLimit::none;
  unsigned at = 0;  ///< Races in flight when it was found.
  /// Late by this many ms (late), this many times slower (slow_tool), the
  /// listener this many ms ahead (early_delivery), this many errors
  /// (load_errors), the share of the best meetings per second left (fewer_meetings).
  double measure = 0;
  std::size_t runs = 0;  ///< The runs judged.
  bool operator==(const GovernorFinding&) const = default;
};
