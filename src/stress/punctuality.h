// How many races a hunt keeps in flight: as many as the machine can run
// while the race still happens as it does with one in flight. It judges by
// what the runs experience, each measured against the same with one race in
// flight: how late the hook check starts, how long the tool's runs take,
// where the listener's delivery falls against the send's exit, the errors
// that load causes, and, its objective, how often per second the two paths
// meet. A hook check that starts late, or a tool slowed to where its
// listener always delivers first, misses the window the run was meant to probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/governor_finding.h"
#include "model/verdict.h"

/// Runs measured before the baseline or a new limit is judged.
inline constexpr std::size_t kPunctualitySamples = 5;
/// Tool runs this many times longer than with one race in flight are too slow.
inline constexpr double kToolSlowdownLimit = 4;
/// Meetings per second below this share of the best seen at fewer in flight are too few.
inline constexpr double kMeetingRateFloor = 0.5;
/// A listener that published its info.json later than this share of the
/// race's fixed pause came near to missing it: the first sign of starts
/// crowded by load, runs before any misses it.
inline constexpr double kListenerStartShareLimit = 0.6;
/// Past this share of the pause with one race in flight, a tool's starts
/// are slow whatever the load: its climb goes on by a quarter at a time.
inline constexpr double kListenerStartCautionShare = 0.25;
/// The share of the pause a climb aims to keep the slowest start below,
/// reckoning that a start's time grows with the square of the races in
/// flight (each start is slower, and more of them share the cores). Well
/// short of the pause: once the starts fill the cores they grow faster
/// still (on two cores, 8 to 11 in flight took starts from 120 ms past 500).
inline constexpr double kListenerStartTargetShare = 0.3;
/// A limit this close below the one found too many (a share of it) is
/// settled on: the last steps of a search to the edge cost more windows than
/// the races they add, and the edge is where a little more load costs most.
inline constexpr double kSettleGapShare = 0.125;
/// Windows on time in a row, just below a limit found too many, before that
/// limit is tried again; doubled each time it is found too many again. One
/// unlucky window (a few runs whose medians fell badly) must not hold a
/// hunt below what the machine can race for the rest of its time.
inline constexpr unsigned kWindowsBeforeRetry = 3;
/// Where the runs erred or a listener nearly missed its pause, a retry costs
/// errors: it waits this many times longer, and for starts with room to grow.
inline constexpr unsigned kStartRetryFactor = 4;

/// What one run tells the governor, from its own timeline and class.
struct RunSignals {
  std::optional<double> lateness_ms;  ///< The hook check's start against its planned delay.
  /// The longer of the send's and the hook check's runs, start to exit.
  std::optional<double> tool_run_ms;
  /// How long before the program saw the send exit the listener printed the
  /// message (negative: after); only where the listener delivered.
  std::optional<double> delivery_lead_ms;
  /// From the listener's start to its info.json's writing.
  std::optional<double> listener_start_ms;
  HuntSignal outcome = HuntSignal::nothing;  ///< Which path delivered first, if the run says.
  bool load_error = false;                   ///< An error that load can cause: info.json missing, a bound hit.
  double finished_s = 0;                     ///< When the run ended, in seconds on any clock that only goes on.
  /// The run's wall time, start to end; 0 where not measured.
  double run_s = 0;
};

/// The medians (and shares) of one window of runs.
struct SignalMedians {
  std::optional<double> lateness_ms;
  std::optional<double> tool_run_ms;
  std::optional<double> delivery_lead_ms;
  std::size_t deliveries = 0;  ///< Runs with a delivery lead, of which delivery_lead_ms is the median.
  /// The slowest listener start of the window: one near the pause's end is
  /// enough, since the next may miss it.
  std::optional<double> slowest_listener_start_ms;
  std::optional<double> run_ms;  ///< The median run's wall time, where runs say it.
  std::size_t load_errors = 0;
  std::size_t runs = 0;
  double meetings = 0;  ///< Runs where the two paths met.
  /// What the window's runs take at this limit kept full: their mean wall
  /// time times their number over the limit (Little's law); where runs do not
  /// say their time, from the limit's start to the window's last run.
  double seconds = 0;
  double meetings_per_second = 0;
};

struct PunctualityGovernor {
  unsigned most = 1;                      ///< --jobs: never more in flight.
  double tolerance_ms = 1;                ///< How much later than the baseline still counts as on time.
  unsigned limit = 1;                     ///< Races that may be in flight now.
  std::uint64_t epoch = 0;                ///< Bumped at each change of limit.
  std::optional<double> baseline_ms;      ///< Median lateness with one race in flight.
  std::optional<SignalMedians> baseline;  ///< Every signal with one race in flight.
  unsigned best_on_time = 1;              ///< The highest limit found on time.
  std::optional<unsigned> too_many;       ///< The lowest limit found late.
  std::optional<double> lateness_ms;      ///< Median lateness at best_on_time, once judged.
  double best_meetings_per_second = 0;    ///< The objective's best, at any limit judged on time.
  /// What made the last limit found too many so; none while nothing has.
  GovernorFinding finding;
  unsigned settled_windows = 0;                         ///< On time in a row at a limit just below too_many.
  unsigned windows_before_retry = kWindowsBeforeRetry;  ///< How many of those before too_many is tried again.
  bool retrying = false;                                ///< The current limit is too_many, tried again.
  std::vector<RunSignals> window;                       ///< Runs started at the current limit.
  std::optional<double> window_start_s;                 ///< When the current limit began, on the runs' clock.
  std::optional<double> run_ms;                         ///< The median run's wall time in the last window judged.
};

PunctualityGovernor make_punctuality_governor(unsigned most, double tolerance_ms);

/// The lateness a hunt tolerates with bins `bin_width_ms` wide: a bin's
/// width, at least a millisecond, since finer than that a loaded machine's
/// timer slack alone would hold every hunt to one race at a time.
double punctuality_tolerance_ms(double bin_width_ms);

/// Counts a run started in `epoch`; runs started under an older limit are
/// ignored. May change `limit` (and then `epoch`).
void observe_run(PunctualityGovernor& governor, std::uint64_t epoch, const RunSignals& run);

/// observe_run with the lateness alone (measured gap minus planned delay).
void observe_lateness(PunctualityGovernor& governor, std::uint64_t epoch, double lateness_ms);

/// How far apart, at least, runs start now: a typical run's time (the
/// median of the last window judged) over the limit, 0 before any window
/// was. Started at once, the runs a raised limit lets in keep in step (each
/// takes the same fixed pauses), and their sends and hook checks crowd the
/// cores together, window after window, as runs started one by one never do.
double start_gap_ms(const PunctualityGovernor& governor);

/// Tells the governor that the current limit begins now (the first run's
/// start), so that its first window's rate counts from there.
void start_governing(PunctualityGovernor& governor, double now_s);
