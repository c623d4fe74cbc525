#include "stress/punctuality.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "model/race_settings.h"

namespace {

/// Fewer runs than this say too little of how often the paths meet to judge by it.
constexpr std::size_t kMeetingSamples = 20;
/// Tool runs may take this much longer (or the tolerance, if more) before the ratio counts.
constexpr double kToolRunSlackMs = 2;
/// The listener's delivery may move this much earlier (or the tolerance, if more) before it counts.
constexpr double kDeliveryLeadSlackMs = 2;
/// Fewer deliveries than this say nothing of where they fall: a listener
/// that wakes every few milliseconds delivers anywhere in its pulse, and the
/// median of two or three such moved past the slack often enough to hold a
/// hunt at one race in flight.
constexpr std::size_t kDeliverySamples = 4;

/// The race's fixed pause for the listener's start, in milliseconds.
double pause_ms() { return std::chrono::duration<double, std::milli>(kListenerStartPause).count(); }

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

template <typename Field>
std::optional<double> median_of(const std::vector<RunSignals>& runs, Field field) {
  std::vector<double> values;
  for (const RunSignals& run : runs)
    if (const std::optional<double>& value = run.*field) values.push_back(*value);
  return median(std::move(values));
}

SignalMedians medians(const std::vector<RunSignals>& runs, std::optional<double> start_s, unsigned limit) {
  SignalMedians result;
  result.lateness_ms = median_of(runs, &RunSignals::lateness_ms);
  result.tool_run_ms = median_of(runs, &RunSignals::tool_run_ms);
  {
    std::vector<double> times;
    for (const RunSignals& run : runs)
      if (run.run_s > 0) times.push_back(1000 * run.run_s);
    result.run_ms = median(std::move(times));
  }
  result.delivery_lead_ms = median_of(runs, &RunSignals::delivery_lead_ms);
  result.deliveries = static_cast<std::size_t>(
      std::count_if(runs.begin(), runs.end(), [](const RunSignals& run) { return run.delivery_lead_ms.has_value(); }));
  for (const RunSignals& run : runs)
    if (run.listener_start_ms)
      result.slowest_listener_start_ms = std::max(result.slowest_listener_start_ms.value_or(0), *run.listener_start_ms);
  result.runs = runs.size();
  std::size_t stream_won = 0;
  std::size_t hook_won = 0;
  std::size_t violations = 0;
  double first = runs.front().finished_s;
  double last = runs.front().finished_s;
  for (const RunSignals& run : runs) {
    if (run.load_error) ++result.load_errors;
    switch (run.outcome) {
      case HuntSignal::stream_won: ++stream_won; break;
      case HuntSignal::hook_won: ++hook_won; break;
      case HuntSignal::violation: ++violations; break;
      case HuntSignal::nothing: break;
    }
    first = std::min(first, run.finished_s);
    last = std::max(last, run.finished_s);
  }
  // A run where the two paths met: a violation, or, among passes, as many
  // of each path's wins as the other path matches.
  const double meetings = static_cast<double>(violations + 2 * std::min(stream_won, hook_won));
  result.meetings = meetings;
  // The window's runs at this limit kept full, not the time since the
  // limit changed: a limit lowered waits first for the runs of the higher
  // one to end, and a raised one fills only as they do, which would count
  // against whichever limit came next.
  double run_seconds = 0;
  const bool timed = std::all_of(runs.begin(), runs.end(), [&](const RunSignals& run) {
    run_seconds += run.run_s;
    return run.run_s > 0;
  });
  result.seconds = timed ? run_seconds / std::max(1u, limit) : last - start_s.value_or(first);
  result.meetings_per_second = result.seconds > 0 ? meetings / result.seconds : 0;
  return result;
}

/// Whether a listener's start this slow came near the pause's end, where
/// with one race in flight none did.
bool start_near_the_pause(const PunctualityGovernor& governor, std::optional<double> start_ms) {
  const double start_limit_ms = kListenerStartShareLimit * pause_ms();
  return start_ms && *start_ms > start_limit_ms && governor.baseline &&
         governor.baseline->slowest_listener_start_ms.value_or(0) <= start_limit_ms;
}

/// The most in flight whose slowest start, grown from `now`'s with the
/// square of the races in flight, stays below the target share of the
/// pause: a doubling takes a start of 40 ms to about 160, past it. None
/// where no start was timed, or where they were as slow with one in flight
/// (load is not why: the climb goes on by a quarter).
std::optional<unsigned> room_for_starts(const PunctualityGovernor& governor, const SignalMedians& now) {
  const double caution_ms = kListenerStartCautionShare * pause_ms();
  const double target_ms = kListenerStartTargetShare * pause_ms();
  if (!now.slowest_listener_start_ms || *now.slowest_listener_start_ms <= 0) return std::nullopt;
  if (governor.baseline->slowest_listener_start_ms.value_or(0) > caution_ms) return std::nullopt;
  const double grows = std::sqrt(target_ms / *now.slowest_listener_start_ms);
  return std::max(1u, static_cast<unsigned>(std::floor(governor.limit * grows)));
}

void move_to(PunctualityGovernor& governor, unsigned limit, double now_s) {
  governor.window.clear();
  governor.window_start_s = now_s;
  if (limit == governor.limit) return;
  governor.limit = limit;
  ++governor.epoch;
}

/// The first signal that finds `now` too many against the baseline; none when all hold.
GovernorFinding judge(const PunctualityGovernor& governor, const SignalMedians& now) {
  const SignalMedians& base = *governor.baseline;
  GovernorFinding finding;
  finding.at = governor.limit;
  finding.runs = now.runs;
  if (now.lateness_ms && base.lateness_ms && *now.lateness_ms > *base.lateness_ms + governor.tolerance_ms) {
    finding.limit = GovernorLimit::late;
    finding.measure = *now.lateness_ms;
    return finding;
  }
  if (now.tool_run_ms && base.tool_run_ms &&
      *now.tool_run_ms > std::max(*base.tool_run_ms * kToolSlowdownLimit,
                                  *base.tool_run_ms + std::max(governor.tolerance_ms, kToolRunSlackMs))) {
    finding.limit = GovernorLimit::slow_tool;
    finding.measure = *base.tool_run_ms > 0 ? *now.tool_run_ms / *base.tool_run_ms : 0;
    return finding;
  }
  // Raced alone, a listener that wakes on a pulse delivers at one phase of
  // it, run after run; more in flight spread its deliveries over the whole
  // pulse, up to the send's exit. Only past the send's exit (the program
  // seeing that exit late) does a delivery count as early, however far
  // before it the baseline's phase fell.
  if (now.delivery_lead_ms && base.delivery_lead_ms && now.deliveries >= kDeliverySamples &&
      *now.delivery_lead_ms >
          std::max(*base.delivery_lead_ms, 0.0) + std::max(2 * governor.tolerance_ms, kDeliveryLeadSlackMs)) {
    finding.limit = GovernorLimit::early_delivery;
    finding.measure = *now.delivery_lead_ms;
    return finding;
  }
  // A listener that came near the end of the race's pause for its start,
  // where with one race in flight none did: the next may miss it.
  if (start_near_the_pause(governor, now.slowest_listener_start_ms)) {
    finding.limit = GovernorLimit::slow_start;
    finding.measure = *now.slowest_listener_start_ms;
    return finding;
  }
  // Errors the machine's load causes, where one race in flight had fewer.
  if (now.load_errors > 0 && now.load_errors * base.runs > 2 * base.load_errors * now.runs) {
    finding.limit = GovernorLimit::load_errors;
    finding.measure = static_cast<double>(now.load_errors);
    return finding;
  }
  // Where the runs steer their delays, a window's meetings vary far more
  // than chance alone would make them: only a shortfall well past that
  // counts, about two standard deviations of a Poisson count below what
  // the floor expects.
  const double expected = kMeetingRateFloor * governor.best_meetings_per_second * now.seconds;
  if (now.runs >= kMeetingSamples && expected > 0 && now.meetings + 1 < expected - 2 * std::sqrt(expected)) {
    finding.limit = GovernorLimit::fewer_meetings;
    finding.measure = now.meetings_per_second / governor.best_meetings_per_second;
    return finding;
  }
  return GovernorFinding{};
}

}  // namespace

PunctualityGovernor make_punctuality_governor(unsigned most, double tolerance_ms) {
  PunctualityGovernor governor;
  governor.most = std::max(1u, most);
  governor.tolerance_ms = tolerance_ms;
  return governor;
}

double punctuality_tolerance_ms(double bin_width_ms) { return std::max(1.0, bin_width_ms); }

double start_gap_ms(const PunctualityGovernor& governor) {
  // As often as runs end at this limit kept full: a raised limit fills no
  // faster than its runs will go on starting, and a full one is never held back.
  return governor.run_ms.value_or(0) / std::max(1u, governor.limit);
}

void start_governing(PunctualityGovernor& governor, double now_s) {
  if (!governor.window_start_s) governor.window_start_s = now_s;
}

void observe_run(PunctualityGovernor& governor, std::uint64_t epoch, const RunSignals& run) {
  if (epoch != governor.epoch) return;
  governor.window.push_back(run);
  // An error that load causes, where one race in flight had none, or a
  // listener that nearly missed its pause, is judged at once: every run
  // still to come in this window is already in flight, crowded as it was.
  const bool alarming = governor.baseline && ((run.load_error && governor.baseline->load_errors == 0) ||
                                              start_near_the_pause(governor, run.listener_start_ms));
  // As many samples as races in flight, so each judgement sees them all
  // crowd; but a quarter of them already too late or too slow says so: the
  // runs that end first in a window started while fewer were in flight.
  const std::size_t whole = std::max<std::size_t>(kPunctualitySamples, governor.limit);
  const bool partial = governor.window.size() < whole;
  if (partial && !alarming && governor.window.size() < std::max<std::size_t>(kPunctualitySamples, whole / 4)) return;
  const SignalMedians now = medians(governor.window, governor.window_start_s, governor.limit);
  const double now_s = run.finished_s;
  if (now.run_ms) governor.run_ms = now.run_ms;
  if (!governor.baseline) {
    governor.baseline = now;
    governor.baseline_ms = now.lateness_ms;
    governor.lateness_ms = now.lateness_ms;
    move_to(governor, std::min(governor.most, 2u), now_s);
    return;
  }
  const unsigned limit = governor.limit;
  const GovernorFinding finding = judge(governor, now);
  // Part of a window says nothing of where deliveries fall or how often the
  // paths meet, nor that the limit is on time.
  if (partial && (finding.limit == GovernorLimit::none || finding.limit == GovernorLimit::early_delivery ||
                  finding.limit == GovernorLimit::fewer_meetings))
    return;
  if (finding.limit == GovernorLimit::none) {
    governor.best_on_time = limit;
    governor.lateness_ms = now.lateness_ms;
    if (now.runs >= kMeetingSamples)
      governor.best_meetings_per_second = std::max(governor.best_meetings_per_second, now.meetings_per_second);
    if (governor.too_many && *governor.too_many <= limit) {
      governor.too_many.reset();
      governor.windows_before_retry = kWindowsBeforeRetry;
    }
    governor.retrying = false;
    // Doubling until a limit is found too many, then halving the gap to
    // it, until that gap is a small share of it; no further than the
    // listeners' starts leave room for where they already near the pause.
    const std::optional<unsigned> room = room_for_starts(governor, now);
    // Once a limit has been found too many, the edge is near: past it,
    // and back past one found too many and then not, by a quarter.
    const bool edge_seen = governor.finding.limit != GovernorLimit::none;
    unsigned next = edge_seen ? limit + std::max(1u, limit / 4) : limit * 2;
    if (governor.too_many) {
      const unsigned gap = *governor.too_many - limit;
      next = static_cast<double>(gap) <= kSettleGapShare * *governor.too_many ? limit : limit + gap / 2;
    } else if (!room && now.slowest_listener_start_ms &&
               *now.slowest_listener_start_ms > kListenerStartCautionShare * pause_ms()) {
      next = limit + std::max(1u, limit / 4);
    }
    if (room) next = std::min(next, std::max(limit, *room));
    // Settled below too many: after a while, that limit is tried again;
    // where it erred or a start nearly missed the pause, only once the
    // starts leave room for it.
    const bool about_starts =
        governor.finding.limit == GovernorLimit::load_errors || governor.finding.limit == GovernorLimit::slow_start;
    const unsigned wait = governor.windows_before_retry * (about_starts ? kStartRetryFactor : 1);
    if (governor.too_many && next == limit && ++governor.settled_windows >= wait &&
        (!about_starts || !room || *room >= *governor.too_many)) {
      next = *governor.too_many;
      governor.retrying = true;
    }
    if (next != limit) governor.settled_windows = 0;
    move_to(governor, std::clamp(next, limit, governor.most), now_s);
    return;
  }
  if (governor.retrying) governor.windows_before_retry *= 2;
  governor.retrying = false;
  governor.settled_windows = 0;
  governor.too_many = limit;
  governor.finding = finding;
  if (limit > governor.best_on_time) {
    move_to(governor, governor.best_on_time, now_s);
  } else {
    // Too many where it was not before: the machine got busier, or one
    // window fell badly. A quarter back, window by window while it goes
    // on; half where runs erred or a start nearly missed the pause, which
    // cost runs.
    const bool about_starts = finding.limit == GovernorLimit::load_errors || finding.limit == GovernorLimit::slow_start;
    governor.best_on_time = std::max(1u, about_starts ? limit / 2 : limit - std::max(1u, limit / 4));
    move_to(governor, governor.best_on_time, now_s);
  }
}

void observe_lateness(PunctualityGovernor& governor, std::uint64_t epoch, double lateness_ms) {
  RunSignals run;
  run.lateness_ms = lateness_ms;
  observe_run(governor, epoch, run);
}
