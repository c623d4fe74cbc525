#include "scheduler.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "interruption.h"
#include "race.h"
#include "stress_options.h"

namespace {

using Clock = std::chrono::steady_clock;

/// What the workers share: which run comes next and whether to go on.
struct Shared {
  std::mutex lock;  ///< Guards everything below and serialises the sinks.
  std::uint64_t next_run = 0;
  bool runs_exhausted = false;  ///< next_run would have passed the last run number.
  bool only_run_taken = false;
  StressOutcome outcome;
  std::condition_variable all_done;
  unsigned workers_left = 0;
};

/// The next run to make, or nothing when no more may start.
std::optional<std::uint64_t> take_run(const StressPlan& plan, Shared& shared, Clock::time_point deadline) {
  std::lock_guard guard(shared.lock);
  if (interruption_signal() != 0) return std::nullopt;
  if (plan.max_fail && shared.outcome.failed >= *plan.max_fail) {
    shared.outcome.stopped_early = true;
    return std::nullopt;
  }
  if (plan.only_run) {
    if (shared.only_run_taken) return std::nullopt;
    shared.only_run_taken = true;
    return *plan.only_run;
  }
  if (plan.duration && Clock::now() >= deadline) return std::nullopt;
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

void work(const StressPlan& plan, Shared& shared, Clock::time_point deadline, const ResultSink& on_result) {
  while (std::optional<std::uint64_t> run = take_run(plan, shared, deadline)) {
    RaceSettings settings{plan.tool, hook_delay_for_run(*run, plan.delay_min, plan.delay_max), *run, {}};
    if (plan.artifacts) settings.keep_tool_state = *plan.artifacts / run_name(*run);
    RaceResult result = race_once(settings);
    std::lock_guard guard(shared.lock);
    if (is_failure(result.verdict)) ++shared.outcome.failed;
    on_result(result);
  }
  std::lock_guard guard(shared.lock);
  if (--shared.workers_left == 0) shared.all_done.notify_all();
}

}  // namespace

std::optional<std::uint64_t> planned_runs(const StressPlan& plan) {
  if (plan.only_run) return 1;
  if (!plan.runs) return std::nullopt;
  const std::uint64_t runs = *plan.runs;
  if (plan.shard_index >= runs) return 0;
  // Runs index, index + total, ... below runs; written so that nothing wraps.
  return (runs - 1 - plan.shard_index) / plan.shard_total + 1;
}

StressOutcome run_stress(const StressPlan& plan, const ResultSink& on_result, const TickSink& on_tick,
                         std::chrono::milliseconds tick) {
  Shared shared;
  shared.next_run = plan.shard_index;
  auto start = Clock::now();
  Clock::time_point deadline = start + plan.duration.value_or(std::chrono::milliseconds(0));
  unsigned jobs = std::max(1u, plan.jobs);
  if (std::optional<std::uint64_t> runs = planned_runs(plan)) jobs = static_cast<unsigned>(std::min<std::uint64_t>(jobs, std::max<std::uint64_t>(*runs, 1)));
  shared.workers_left = jobs;
  std::vector<std::thread> workers;
  workers.reserve(jobs);
  for (unsigned i = 0; i < jobs; ++i) {
    try {
      workers.emplace_back(work, std::cref(plan), std::ref(shared), deadline, std::cref(on_result));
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
  shared.outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return shared.outcome;
}
