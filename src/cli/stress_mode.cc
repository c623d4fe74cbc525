#include "cli/stress_mode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/report_table.h"
#include "cli/report_targets.h"
#include "report/baseline.h"
#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/system_error.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "model/race_result.h"
#include "platform/report_file.h"
#include "platform/resources.h"
#include "report/reporter.h"
#include "stress/reproduction_phase.h"
#include "race/runner.h"
#include "stress/scheduler.h"
#include "report/stress_console.h"
#include "report/summary_json.h"
#include "model/version.h"

namespace fs = std::filesystem;

namespace {

/// Descriptors one race holds at its peak (pipes, pidfds, files), with room.
constexpr std::uint64_t kFilesPerJob = 24;
constexpr std::uint64_t kFilesBesideJobs = 64;

std::uint64_t open_files_for(unsigned jobs) { return kFilesBesideJobs + kFilesPerJob * jobs; }

/// Raises the soft limit on open files as far as the jobs need. An
/// automatic number of jobs is lowered to what the hard limit holds; one
/// the user gave is refused beyond it.
void fit_open_files(unsigned& jobs, bool automatic) {
  std::optional<OpenFileShortfall> shortfall = raise_open_file_limit(open_files_for(jobs));
  if (shortfall && shortfall->hard_limit && automatic && *shortfall->hard_limit > open_files_for(1)) {
    jobs = static_cast<unsigned>((*shortfall->hard_limit - kFilesBesideJobs) / kFilesPerJob);
    shortfall = raise_open_file_limit(open_files_for(jobs));
  }
  if (!shortfall) return;
  const std::uint64_t needed = open_files_for(jobs);
  if (shortfall->hard_limit)
    throw SetupError{fmt::format("--jobs {} needs about {} open files, but the hard limit is {} (ulimit -Hn)", jobs,
                                 needed, *shortfall->hard_limit)};
  throw SetupError{fmt::format("--jobs {} needs about {} open files: {}", jobs, needed, describe(shortfall->error))};
}

/// Each race holds two threads (its worker and its output reader) that
/// mostly wait, and a hunt without -j may keep 64 per core in flight. With
/// glibc's defaults (a stack the size of RLIMIT_STACK, 8 MiB, and a 64 MiB
/// malloc arena for up to eight threads per core) that reserves over a GiB
/// of address space, which a limit such as `ulimit -v` turns into runs that
/// fail to start. The deepest frame a race has is the 64 KiB stack of a
/// starting child; the sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kThreadStack = std::size_t{8} << 20;
#else
constexpr std::size_t kThreadStack = std::size_t{1} << 20;
#endif
constexpr int kMallocArenas = 4;

void fit_threads() { keep_thread_reservations_small(kThreadStack, kMallocArenas); }

StressPlan plan_for(const StressOptions& options, std::string_view tool) {
  StressPlan plan;
  plan.tool = std::string(tool);
  plan.jobs = static_cast<unsigned>(options.jobs);
  // Without -j a hunt's governor finds how many races the machine keeps
  // punctual, from one up to a ceiling set by the cores.
  if (options.hunt && !options.jobs_given) {
    plan.jobs = static_cast<unsigned>(automatic_hunt_jobs(usable_cores()));
    plan.jobs_automatic = true;
  }
  plan.max_fail = options.max_fail;
  plan.delay_min = options.hook_delay_min;
  plan.delay_max = options.hook_delay_max;
  plan.perturbations = options.perturbations;
  plan.artifacts = report_path(options, kArtifactsOption);
  if (options.hunt) {
    HuntPlan hunt;
    // Printed in the header, so that a hunt's allocation can be made again.
    hunt.seed = options.seed ? *options.seed : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    hunt.bins = kHuntBins;
    hunt.stop_at_violation = !options.runs && !options.duration;
    hunt.give_up_after = kHuntGiveUpAfter;
    plan.hunt = hunt;
  }
  if (options.mode == RunMode::only_run) {
    plan.only_run = options.only_run;
  } else {
    plan.runs = options.runs;
    plan.duration = options.duration;
    plan.shard_total = options.shard_total;
    plan.shard_index = options.shard_index;
  }
  return plan;
}

StressSummary empty_summary(const StressPlan& plan) {
  StressSummary summary;
  summary.program_version = std::string(kProgramVersion);
  summary.tool = plan.tool;
  summary.shard_index = plan.shard_index;
  summary.shard_total = plan.shard_total;
  summary.runs_requested = plan.only_run ? std::optional<std::uint64_t>(1) : plan.runs;
  summary.duration = plan.duration;
  summary.jobs = plan.jobs;
  summary.hook_delay_min = plan.delay_min;
  summary.hook_delay_max = plan.delay_max;
  summary.perturbations = plan.perturbations;
  summary.file_trace = std::string(file_recorder_name(plan.file_recorder));
  if (plan.hunt) summary.hunt = HuntMap{plan.hunt->seed, plan.hunt->bins, {}};
  return summary;
}

/// Every report the options ask for, from the report table in its build
/// order, with the console last in a stress so that its closing lines come
/// last (--merge prints its summary itself). Every path is checked against
/// `targets` (the inputs, which no report may name) and each other before
/// anything is made.
Reporters build_reporters(const StressOptions& options, ReportTargets targets) {
  const std::vector<CheckedReport> asked =
      check_reports([&](const ReportRow& row) { return report_path(options, row.option); }, std::move(targets));
  Reporters reporters;
  for (const CheckedReport& report : asked)
    reporters.add(fmt::format("{} {}", report.row->option, report.path.string()),
                  report.row->make(report.target, options));
  if (options.mode != RunMode::merge) reporters.add("the console", make_console_reporter(stderr_is_terminal()));
  return reporters;
}

/// Creates the shard status file, or touches it: a regular file only, and
/// never a wait for a FIFO's reader.
void touch_shard_status_file(const fs::path& path) {
  const auto refuse = [&](std::string_view why) {
    return SetupError{fmt::format("cannot create the shard status file '{}': {}", path.string(), why)};
  };
  try {
    touch_regular_file(path);
  } catch (const std::system_error& error) {
    throw refuse(error.code().message());
  } catch (const FileRefused& error) {
    throw refuse(error.what());
  }
}

/// The baseline --baseline names, read and checked before any tool runs.
std::optional<ViolationCount> read_baseline(const StressOptions& options, const StressPlan& plan) {
  if (options.baseline) return options.baseline;
  if (!options.baseline_summary) return std::nullopt;
  const fs::path& path = *options.baseline_summary;
  try {
    const StressSummary before = summary_from_text(read_summary_file(path));
    const BaselineSettings settings{plan.delay_min, plan.delay_max,
                                    plan.perturbations.empty() ? Perturbation::none : plan.perturbations.front(),
                                    plan.jobs, std::string(file_recorder_name(plan.file_recorder))};
    return baseline_from_summary(before, settings);
  } catch (const std::exception& error) {
    throw SetupError{fmt::format("--baseline {}: {}", path.string(), error.what())};
  }
}

int stress(const StressOptions& options, std::string_view program, std::string_view tool,
           const FileTraceChoice& trace) {
  if (std::string refused = explain_refusal(options, trace); !refused.empty()) throw SetupError{refused};
  if (!is_selected(kRaceCaseName, {options.filters, options.exact}))
    throw SetupError{"no case matches the selection: a stress that races nothing cannot pass"};
  StressPlan plan = plan_for(options, tool);
  plan.program = std::string(program);
  plan.file_recorder = trace.recorder();
  fit_open_files(plan.jobs, plan.jobs_automatic);
  fit_threads();
  const std::optional<ViolationCount> baseline = read_baseline(options, plan);
  ReportTargets inputs;
  // An input, never a report: one that names it would overwrite the counts it compares with.
  if (options.baseline_summary) inputs.keep_input("--baseline", *options.baseline_summary);
  Reporters reporters = build_reporters(options, std::move(inputs));
  if (options.shard_status_file) touch_shard_status_file(*options.shard_status_file);

  const auto started = std::chrono::system_clock::now();
  StressSummary summary = empty_summary(plan);
  // Where a plain stress's reproduction starts: its classes by perturbation.
  std::map<Perturbation, ClassCounts> by_perturbation;
  reporters.start(StressStart{plan, started, planned_runs(plan), std::string(process_ownership()), trace});
  const StressOutcome outcome = run_stress(
      plan,
      [&](const RaceResult& result) {
        add_result(summary, result);
        ++by_perturbation[result.perturbation][result.verdict];
        reporters.result(result);
      },
      [&] { reporters.tick(); });
  summary.total_seconds = outcome.seconds;
  // Only a hunt has a governor; its summary alone has a map.
  if (summary.hunt) {
    summary.kept = KeptInFlight{outcome.concurrency, outcome.governor_finding};
  }

  if (baseline) {
    const ViolationCount now = violation_count(summary.counts);
    summary.baseline =
        BaselineComparison{*baseline, now, compare_with_baseline(now, *baseline, summary.counts[RaceClass::error])};
  }
  const unsigned concurrency = reproduction_jobs(plan, outcome);
  std::map<Perturbation, ViolationCount> violations_by_perturbation;
  for (const auto& [perturbation, counts] : by_perturbation)
    violations_by_perturbation[perturbation] = violation_count(counts);
  const std::optional<ReproductionCell> start = violating_cell(summary, violations_by_perturbation, concurrency);
  // --fail-fast and --max-fail ask to stop at failures, not to chase them;
  // a shard sees only its share of the map, and every shard would chase
  // its own.
  const bool sharded = plan.shard_total > 1;
  if (start && interruption_signal() == 0 && options.reproduce_for.count() > 0 && !plan.only_run && !plan.max_fail &&
      !sharded) {
    reporters.reproduction_start(*start, options.reproduce_for);
    summary.reproduction = run_reproduction(
        ReproductionPlan{plan.tool, *start, options.reproduce_for, plan.file_recorder},
        [&](const RaceResult& result) { reporters.result(result); },
        [&](std::size_t index, const ReproductionRound& round) { reporters.round(index, round); },
        [&] { reporters.tick(); });
  }
  const bool interrupted = interruption_signal() != 0;

  std::string text = summary_text(summary) + hunt_end_text(summary, outcome);
  if (start && sharded && options.reproduce_for.count() > 0)
    text += fmt::format(
        "no reproduction in a shard ({} of {}): merge the shards' summaries with --merge for the command that "
        "races their best cell\n",
        plan.shard_index, plan.shard_total);
  if (outcome.stopped_early)
    text += fmt::format("stopped starting runs after {} failure{}\n", outcome.failed, outcome.failed == 1 ? "" : "s");
  reporters.finish(StressEnd{plan, started, summary, outcome, interrupted, std::move(text), {}});
  if (interrupted) return kExitInterrupted;
  if (reporters.failed()) return kExitFailed;
  // Against a baseline the verdict is the fix's: a run that ended in an
  // error neither passes nor fails it, a violation fails it. Too few
  // completed runs show no fix either: a caller that gates on the status
  // sees 101, and the report says it could not conclude.
  if (summary.baseline) {
    switch (summary.baseline->comparison.finding) {
      case FixFinding::fixed: return kExitPassed;
      case FixFinding::cannot_conclude:
      case FixFinding::lower:
      case FixFinding::not_shown: return kExitFailed;
    }
  }
  return outcome.failed == 0 ? kExitPassed : kExitFailed;
}

}  // namespace

std::string explain_refusal(const StressOptions& options, const FileTraceChoice& trace) {
  if (options.explain == ExplainWith::ptrace && !trace.ptrace.available)
    return "--explain ptrace: " + trace.ptrace.why_not;
  if (options.explain != ExplainWith::fanotify || trace.recording()) return {};
  return "--explain fanotify: " + file_trace_lack_text(trace.support);
}

int run_stress_command(const StressOptions& options, std::string_view program, std::string_view tool,
                       const FileTraceChoice& trace) {
  // The test runner's shard settings are the stress's, not the tool's. Still
  // one thread here, so the environment may change.
  for (const char* name : {"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", "TEST_SHARD_STATUS_FILE", "GTEST_TOTAL_SHARDS",
                           "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
    unset_own_environment_variable(name);
  try {
    return stress(options, program, tool, trace);
  } catch (const SetupError& error) {
    print_err(fmt::format("error: {}\n", error.what()));
    return kExitFailed;
  } catch (const std::exception& error) {
    print_err(fmt::format("error: the stress could not run: {}\n", error.what()));
    return kExitFailed;
  }
}

/// The command that races the merged map's best cell on one machine, where
/// a reproduction follows what it finds: "" when no cell saw a violation.
std::string best_cell_text(const StressSummary& merged, std::string_view program) {
  if (!merged.hunt) return "";
  const std::optional<ReproductionCell> cell = violating_cell(merged, {}, 1);
  if (!cell) return "";
  const DelayBins bins = hunt_bins(merged);
  const std::size_t bin = bin_of(bins, cell->delay_min);
  const auto found = merged.hunt->cells.find({cell->perturbation, bin});
  const SummaryRates rates = found == merged.hunt->cells.end() ? SummaryRates{} : class_rates(found->second);
  return fmt::format(
      "\nthe merged map's best cell: {} violation{} in {} runs at hook delays {}, perturbation {}; this hunts it on "
      "one machine and reproduces what it finds:\nhunt it: {} --hunt {} --perturb {}\n",
      rates.violations, rates.violations == 1 ? "" : "s", rates.completed, bin_label(bins, bin),
      perturbation_name(cell->perturbation), program, delay_argument(*cell), perturbation_name(cell->perturbation));
}

int run_merge_command(const StressOptions& options, std::string_view program) {
  // Checked before any input is read, as a stress checks its reports before
  // any run: a report may not name an input, which it would overwrite.
  Reporters reporters;
  try {
    ReportTargets inputs;
    for (const fs::path& input : options.merge_inputs) inputs.keep_input("--merge", input);
    reporters = build_reporters(options, std::move(inputs));
  } catch (const SetupError& error) {
    print_err(fmt::format("error: {}\n", error.what()));
    return kExitFailed;
  } catch (const std::exception& error) {
    print_err(fmt::format("error: the merge could not run: {}\n", error.what()));
    return kExitFailed;
  }
  std::vector<StressSummary> summaries;
  for (const fs::path& input : options.merge_inputs) {
    try {
      summaries.push_back(summary_from_text(read_summary_file(input)));
    } catch (const std::exception& error) {
      print_err(fmt::format("error: --merge {}: {}\n", input.string(), error.what()));
      return kExitFailed;
    }
  }
  std::vector<std::string> names;
  for (const fs::path& input : options.merge_inputs) names.push_back(input.string());
  MergeResult merged = merge_summaries(std::move(summaries), names);
  if (!merged.error.empty()) {
    print_err(fmt::format("error: --merge: {}\n", merged.error));
    return kExitFailed;
  }
  print_out(summary_text(merged.summary) + best_cell_text(merged.summary, program) +
            result_line(merged.summary, false));
  reporters.merged(merged.summary);
  return summary_rates(merged.summary).failed == 0 && !reporters.failed() ? kExitPassed : kExitFailed;
}
