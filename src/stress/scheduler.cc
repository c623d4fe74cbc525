#include "stress/scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/interruption.h"
#include "platform/process.h"
#include "stress/punctuality.h"
#include "race/race.h"
#include "stress/run_planner.h"

namespace {

using Clock = std::chrono::steady_clock;

/// How often a worker waiting for a slot looks for an interruption.
constexpr auto kSlotWaitSlice = std::chrono::milliseconds(50);

/// How far apart the workers' first runs start, and over how long at most.
/// Started at once, hundreds of races keep in step for good (each takes
/// the same fixed pauses): every listener starts in the same instant, every
/// send and every hook check too, and a tool's run waits for the cores as
/// long as hundreds of others take them. Apart by this much they fall
/// apart, as separate programs started one by one do.
constexpr auto kFirstStartGap = std::chrono::microseconds(1000);
constexpr auto kFirstStartSpread = std::chrono::milliseconds(500);

/// What the workers share: which run comes next and whether to go on.
struct Shared {
  std::mutex lock;  ///< Guards everything below and serialises the sinks.
  std::uint64_t next_run = 0;
  bool runs_exhausted = false;  ///< next_run would have passed the last run number.
  bool only_run_taken = false;
  StressOutcome outcome;
  std::condition_variable all_done;
  unsigned workers_left = 0;
  std::unique_ptr<RunPlanner> planner;
  /// A hunt keeps its hook checks punctual by holding workers back.
  std::optional<PunctualityGovernor> governor;
  unsigned in_flight = 0;
  /// The governed runs start no sooner than this, each a gap after the last.
  Clock::time_point next_start;
  std::condition_variable slot_free;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

/// A run to make: its number, its settings and the governor's epoch it started in.
struct TakenRun {
  std::uint64_t run = 0;
  RunChoice choice;
  std::uint64_t epoch = 0;
};

bool hunt_is_over(const StressPlan& plan, const Shared& shared) {
  return plan.hunt && plan.hunt->stop_at_violation && shared.outcome.found_violation;
}

/// The next run number, or nothing when no more may start. Under the lock.
std::optional<std::uint64_t> next_run_number(const StressPlan& plan, Shared& shared, Clock::time_point deadline) {
  if (interruption_signal() != 0) return std::nullopt;
  if (hunt_is_over(plan, shared)) return std::nullopt;
  if (plan.max_fail && shared.outcome.failed >= *plan.max_fail) {
    shared.outcome.stopped_early = true;
    return std::nullopt;
  }
  if (plan.only_run) {
    if (shared.only_run_taken) return std::nullopt;
    shared.only_run_taken = true;
    return *plan.only_run;
  }
  if (Clock::now() >= deadline) {
    if (plan.hunt && !plan.duration) shared.outcome.gave_up = true;
    return std::nullopt;
  }
  if (shared.runs_exhausted) return std::nullopt;
  const std::uint64_t run = shared.next_run;
  if (plan.runs && run >= *plan.runs) return std::nullopt;
  // The last run number of this shard: a step past it would wrap to
  // another shard's runs.
  if (run > std::numeric_limits<std::uint64_t>::max() - plan.shard_total)
    shared.runs_exhausted = true;
  else
    shared.next_run += plan.shard_total;
  return run;
}

/// The next run to make, once the governor lets one more start and the
/// last one started long enough ago; nothing when no more may start.
std::optional<TakenRun> take_run(const StressPlan& plan, Shared& shared, Clock::time_point deadline) {
  std::unique_lock guard(shared.lock);
  while (shared.governor && interruption_signal() == 0 && !hunt_is_over(plan, shared)) {
    const Clock::time_point now = Clock::now();
    if (shared.in_flight >= shared.governor->limit)
      shared.slot_free.wait_for(guard, kSlotWaitSlice);
    else if (now < shared.next_start)
      shared.slot_free.wait_until(guard, std::min(shared.next_start, now + kSlotWaitSlice));
    else
      break;
  }
  std::optional<std::uint64_t> run = next_run_number(plan, shared, deadline);
  if (!run) return std::nullopt;
  ++shared.in_flight;
  if (shared.governor)
    shared.next_start = std::max(Clock::now(), shared.next_start) +
                        std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::milli>(start_gap_ms(*shared.governor)));
  return TakenRun{*run, shared.planner->choose(*run), shared.governor ? shared.governor->epoch : 0};
}

/// Milliseconds from `from` to `to`, when both happened.
std::optional<double> span_ms(const std::optional<double>& from, const std::optional<double>& to) {
  if (!from || !to) return std::nullopt;
  return *to - *from;
}

/// An error a crowded machine can cause in a tool that keeps its contract:
/// a listener that had not yet written its info.json when the race read it,
/// or a tool run that outlasted its bound.
bool is_load_error(const RaceResult& result) {
  if (result.verdict != RaceClass::error) return false;
  const std::string_view message = result.message;
  return message.starts_with(kInfoJsonMissing) || message.find(kStillRunningAfter) != std::string_view::npos;
}

/// What a run tells the governor.
RunSignals run_signals(const RaceResult& result, const TakenRun& taken, double finished_s) {
  const Timeline& t = result.timeline;
  RunSignals run;
  run.finished_s = finished_s;
  if (std::optional<double> gap = measured_hook_gap(t))
    run.lateness_ms = *gap - std::chrono::duration<double, std::milli>(taken.choice.delay).count();
  const std::optional<double> send = span_ms(t.send_started, t.send_exited);
  const std::optional<double> hook = span_ms(t.hook_check_started, t.hook_check_exited);
  if (send || hook) run.tool_run_ms = std::max(send.value_or(0), hook.value_or(0));
  run.outcome = class_row(result.verdict).hunt;
  if (run.outcome == HuntSignal::stream_won) run.delivery_lead_ms = span_ms(t.token_first_seen, t.send_exited);
  run.load_error = is_load_error(result);
  run.run_s = result.seconds;
  if (result.info_json_written && t.listener_started)
    run.listener_start_ms = *result.info_json_written - *t.listener_started;
  return run;
}

/// Counts a finished run; under the lock.
void count_result(Shared& shared, const TakenRun& taken, const RaceResult& result) {
  --shared.in_flight;
  if (is_failure(result.verdict)) ++shared.outcome.failed;
  if (is_exactly_once_violation(result.verdict)) shared.outcome.found_violation = true;
  shared.planner->learn(result);
  if (shared.governor && is_counted(result.verdict))
    observe_run(*shared.governor, taken.epoch,
                run_signals(result, taken, std::chrono::duration<double>(Clock::now() - shared.start).count()));
  shared.slot_free.notify_all();
}

void work(const StressPlan& plan, Shared& shared, Clock::time_point deadline, Interruption runs_end,
          const ResultSink& on_result, std::chrono::nanoseconds first_start) {
  if (first_start.count() > 0) pause_for(first_start, runs_end);
  while (std::optional<TakenRun> taken = take_run(plan, shared, deadline)) {
    RaceSettings settings{
        plan.tool, taken->choice.delay, taken->choice.perturbation, taken->run, plan.phase, plan.round, {}};
    if (plan.artifacts) settings.keep_tool_state = *plan.artifacts / run_name(taken->run);
    settings.file_recorder = plan.file_recorder;
    RaceResult result = race_once(settings, runs_end);
    std::lock_guard guard(shared.lock);
    count_result(shared, *taken, result);
    on_result(result);
  }
  std::lock_guard guard(shared.lock);
  if (--shared.workers_left == 0) shared.all_done.notify_all();
}

/// A hunt's bins are as wide as the punctuality it asks for.
double bin_width_ms(const StressPlan& plan) {
  const DelayBins bins{plan.delay_min, plan.delay_max, plan.hunt->bins};
  return std::chrono::duration<double, std::milli>(bin_upper(bins, 0) - bin_lower(bins, 0)).count();
}

}  // namespace

StressOutcome run_stress(const StressPlan& plan, const ResultSink& on_result, const TickSink& on_tick,
                         Interruption runs_end, std::chrono::milliseconds tick) {
  Shared shared;
  shared.next_run = plan.shard_index;
  if (plan.hunt) {
    shared.planner = make_hunt_planner(DelayBins{plan.delay_min, plan.delay_max, plan.hunt->bins}, plan.perturbations,
                                       plan.hunt->seed);
    shared.governor = make_punctuality_governor(plan.jobs, punctuality_tolerance_ms(bin_width_ms(plan)));
  } else {
    shared.planner = make_fixed_planner(plan.delay_min, plan.delay_max, plan.perturbations);
  }
  auto start = shared.start;
  if (shared.governor) start_governing(*shared.governor, 0);
  Clock::time_point deadline = Clock::time_point::max();
  if (plan.duration) {
    deadline = start + *plan.duration;
  } else if (plan.hunt && !plan.runs) {
    deadline = start + plan.hunt->give_up_after;
  }
  unsigned jobs = std::max(1u, plan.jobs);
  if (std::optional<std::uint64_t> runs = planned_runs(plan))
    jobs = static_cast<unsigned>(std::min<std::uint64_t>(jobs, std::max<std::uint64_t>(*runs, 1)));
  shared.workers_left = jobs;
  std::vector<std::thread> workers;
  workers.reserve(jobs);
  // The spread over all workers is at most kFirstStartSpread, whatever their number.
  const std::chrono::nanoseconds gap =
      std::min<std::chrono::nanoseconds>(kFirstStartGap, std::chrono::nanoseconds(kFirstStartSpread) / jobs);
  for (unsigned i = 0; i < jobs; ++i) {
    try {
      workers.emplace_back(work, std::cref(plan), std::ref(shared), deadline, runs_end, std::cref(on_result), gap * i);
    } catch (const std::system_error&) {
      // Out of threads: go on with those that started, if any did.
      std::lock_guard guard(shared.lock);
      shared.workers_left -= jobs - i;
      if (workers.empty()) throw;
      break;
    }
  }
  {
    std::unique_lock guard(shared.lock);
    while (shared.workers_left > 0) {
      shared.all_done.wait_for(guard, tick);
      if (shared.workers_left > 0 && on_tick) on_tick();
    }
  }
  for (std::thread& worker : workers) worker.join();
  if (shared.governor) {
    shared.outcome.concurrency = shared.governor->best_on_time;
    shared.outcome.baseline_lateness_ms = shared.governor->baseline_ms;
    shared.outcome.lateness_ms = shared.governor->lateness_ms;
    shared.outcome.governor_finding = shared.governor->finding;
  }
  // Found, not given up: the last runs may have found it after the time ran out.
  if (shared.outcome.found_violation) shared.outcome.gave_up = false;
  shared.outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return shared.outcome;
}
