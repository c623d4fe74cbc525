/*
 * Carries out the stress and merge commands and turns what happened into an exit code. A stress
 * first checks its selection, its limits and its output paths, so that a bad setting ends it
 * before any race starts; it then runs the plan, with each result feeding the summary, the
 * console, the JUnit report and the artifacts. The closing text and the files are written once the
 * workers have ended. A merge races nothing: it reads saved summaries, combines them and prints
 * the result through the same text functions.
 */
#include "stress_mode.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "artifacts.h"
#include "console.h"
#include "interruption.h"
#include "junit_report.h"
#include "process.h"
#include "race_result.h"
#include "runner.h"
#include "scheduler.h"
#include "stress_console.h"
#include "summary_json.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

/// Descriptors one race holds at its peak (pipes, pidfds, files), with room.
constexpr rlim_t kFilesPerJob = 24;
// Room for what the process holds open whatever the number of jobs.
constexpr rlim_t kFilesBesideJobs = 64;
/// Each race runs at most three tool process groups at once.
constexpr unsigned kMaxJobs = 2048;

// A setting that keeps the stress from starting. It does not derive from std::exception, so a
// handler must name it, and run_stress_command does so to print the message without the "could not
// run" wording.
struct SetupError {
  std::string message;
};

/// Raises the soft limit on open files as far as the jobs need, no further:
/// the tools inherit it.
void fit_open_files(unsigned jobs) {
  // Checked first, so the sum below only sees job counts up to kMaxJobs.
  if (jobs > kMaxJobs) throw SetupError{fmt::format("--jobs {} is more than the {} races one process can run", jobs, kMaxJobs)};
  rlimit limit{};
  // A limit that cannot be read does not stop the stress; it stays as it is.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == -1) return;
  // For 8 jobs this is 64 + 24 * 8 = 256 descriptors.
  rlim_t needed = kFilesBesideJobs + kFilesPerJob * jobs;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
    throw SetupError{fmt::format("--jobs {} needs about {} open files, but the hard limit is {} (ulimit -Hn)", jobs,
                                 needed, limit.rlim_max)};
  // Only the soft limit changes. The hard limit goes back as it was read, since an unprivileged
  // process cannot raise it again once lowered.
  limit.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == -1)
    throw SetupError{fmt::format("--jobs {} needs about {} open files: {}", jobs, needed,
                                 std::generic_category().message(errno))};
}

/// Fails unless a file can be created beside `target`.
void check_writable_beside(const fs::path& target, std::string_view option) {
  // A bare name such as "summary.json" has no parent path, so the current directory is checked.
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  try {
    check_can_create_file_in(dir);
  } catch (const std::system_error& error) {
    throw SetupError{fmt::format("{} {}: cannot write in '{}': {}", option, target.string(), dir.string(),
                                 error.code().message())};
  }
}

/// Writes `text` to `path` through a file beside it, renamed into place.
void write_replacing(const fs::path& path, std::string_view text) {
  // Being in the target's directory keeps both names on one file system, where rename replaces the
  // target in one step. mkostemp writes the chosen name over the X's, so this string then names
  // the real file.
  std::string temporary = path.string() + ".partial.XXXXXX";
  Fd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file) throw std::system_error(errno, std::generic_category(), path.string());
  try {
    write_all(file, text);
    // mkostemp creates the file readable by its owner alone. The mode is widened before the
    // rename, so the file never stands under its final name with the narrow one.
    if (::fchmod(file.get(), 0644) == -1 || ::rename(temporary.c_str(), path.c_str()) == -1)
      throw std::system_error(errno, std::generic_category(), path.string());
  } catch (...) {
    ::unlink(temporary.c_str());
    // On any failure up to here the target still has its earlier contents, and only the partial
    // file is removed.
    throw;
  }
}

/// A whole file, opened close-on-exec like every file here.
std::string read_text(const fs::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot be read");
  return read_to_end(file);
}

std::string hostname() {
  // Zero-filled and passed as one byte shorter, so the name stays terminated even if gethostname
  // cuts it off.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == -1) return "localhost";
  return name;
}

StressPlan plan_for(const StressOptions& options, std::string_view tool) {
  StressPlan plan;
  plan.tool = std::string(tool);
  plan.jobs = static_cast<unsigned>(options.jobs);
  plan.max_fail = options.max_fail;
  plan.delay_min = options.hook_delay_min;
  plan.delay_max = options.hook_delay_max;
  plan.artifacts = options.artifacts;
  // A single chosen run takes no run count, duration or shard: those fields keep their defaults,
  // so the run is made whichever shard is asked for.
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
  // A single chosen run counts as one requested; a stress bounded only by time leaves this empty.
  summary.runs_requested = plan.only_run ? std::optional<std::uint64_t>(1) : plan.runs;
  summary.duration = plan.duration;
  summary.jobs = plan.jobs;
  summary.hook_delay_min = plan.delay_min;
  summary.hook_delay_max = plan.delay_max;
  return summary;
}

int stress(const StressOptions& options, std::string_view tool) {
  if (!is_selected(kRaceCaseName, {options.filters, options.exact})) throw SetupError{"no case matches the selection: a stress that races nothing cannot pass"};
  StressPlan plan = plan_for(options, tool);
  fit_open_files(plan.jobs);
  // Opened before the races, so a bad path costs no runs. The JSON summary is written only at the
  // end, so for it a check of the directory has to do.
  std::optional<JunitWriter> junit;
  if (options.junit) {
    try {
      junit = open_junit(*options.junit);
    } catch (const std::exception& error) {
      throw SetupError{fmt::format("--junit {}: {}", options.junit->string(), error.what())};
    }
  }
  if (options.summary_json) check_writable_beside(*options.summary_json, "--summary-json");
  if (options.artifacts) {
    try {
      check_artifacts_dir(*options.artifacts);
    } catch (const std::exception& error) {
      throw SetupError{fmt::format("--artifacts {}: {}", options.artifacts->string(), error.what())};
    }
  }
  if (options.shard_status_file) {
    // Without O_TRUNC, a status file that already exists keeps its contents.
    Fd touched(::open(options.shard_status_file->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!touched)
      throw SetupError{fmt::format("cannot create the shard status file '{}': {}", options.shard_status_file->string(),
                                   std::generic_category().message(errno))};
  }

  // Wall-clock time, for the report's start stamp; the elapsed seconds come from the scheduler's
  // steady clock.
  auto started = std::chrono::system_clock::now();
  ConsoleReporter console;
  console.progress = ::isatty(STDERR_FILENO) == 1;
  console.planned = planned_runs(plan);
  if (plan.duration) console.ends = console.started + *plan.duration;
  StressSummary summary = empty_summary(plan);
  // Without a planned run count the duration is read directly, so the options must give one or the
  // other.
  print_out(fmt::format("stream_hook_race {}, racing {}\nrunning {} on {} job{}\nprocess ownership: {}\n",
                        kProgramVersion, plan.tool,
                        console.planned ? fmt::format("{} run{}", *console.planned, *console.planned == 1 ? "" : "s")
                                        : fmt::format("runs for {} ms", plan.duration->count()),
                        plan.jobs, plan.jobs == 1 ? "" : "s", process_ownership()));
  std::string artifact_errors;
  // The scheduler calls both sinks with its lock held, which is why the summary, console, report
  // and error text they share need no lock of their own. It also means that a slow sink keeps the
  // other workers from taking their next run.
  StressOutcome outcome = run_stress(
      plan,
      [&](const RaceResult& result) {
        add_result(summary, result);
        report_result(console, result);
        if (junit) add_testcase(*junit, result);
        if (options.artifacts && is_failure(result.verdict)) {
          try {
            write_artifacts(*options.artifacts, result);
          } catch (const std::exception& error) {
            // Caught here because an exception leaving a worker thread would end the program. The
            // text is kept until the races are over, so it does not break into the progress line.
            artifact_errors += fmt::format("artifacts of {}: {}\n", run_name(result.run), error.what());
          }
        }
      },
      [&] { report_tick(console); });
  finish_progress(console);
  summary.total_seconds = outcome.seconds;
  // Read once, so the result line and the exit code agree even if a signal comes in between.
  bool interrupted = interruption_signal() != 0;

  // Kept apart from the failure reports because the JUnit suite takes this text too.
  std::string text = summary_text(summary);
  if (outcome.stopped_early)
    text += fmt::format("stopped starting runs after {} failure{}\n", outcome.failed, outcome.failed == 1 ? "" : "s");
  print_out(text + failures_text(console) + result_line(summary, interrupted));
  if (!artifact_errors.empty()) print_err(artifact_errors);

  // A file that cannot be written does not stop the other from being tried, but it fails a stress
  // whose races all passed.
  bool files_written = true;
  if (junit) {
    JunitSuite suite{hostname(), started, outcome.seconds, plan.jobs, summary.runs_requested, plan.duration,
                     plan.shard_index, plan.shard_total, plan.delay_min, plan.delay_max, text, artifact_errors};
    try {
      finish_junit(*junit, suite);
    } catch (const std::exception& error) {
      print_err(fmt::format("error: --junit {}: {}\n", options.junit->string(), error.what()));
      files_written = false;
    }
  }
  if (options.summary_json) {
    try {
      write_replacing(*options.summary_json, to_json(summary).dump(2) + "\n");
    } catch (const std::exception& error) {
      print_err(fmt::format("error: --summary-json {}: {}\n", options.summary_json->string(), error.what()));
      files_written = false;
    }
  }
  // Interruption comes before failures here as well, matching the result line.
  if (interrupted) return kExitInterrupted;
  return outcome.failed == 0 && files_written ? kExitPassed : kExitFailed;
}

}  // namespace

int run_stress_command(const StressOptions& options, std::string_view tool) {
  // The test runner's shard settings are the stress's, not the tool's. Still
  // one thread here, so the environment may change.
  for (const char* name : {"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", "TEST_SHARD_STATUS_FILE", "GTEST_TOTAL_SHARDS",
                           "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
    ::unsetenv(name);
  // Whatever goes wrong in setup or in the stress itself ends as a message and kExitFailed, not as
  // an exception to the caller.
  try {
    return stress(options, tool);
  } catch (const SetupError& error) {
    print_err(fmt::format("error: {}\n", error.message));
    return kExitFailed;
  } catch (const std::exception& error) {
    print_err(fmt::format("error: the stress could not run: {}\n", error.what()));
    return kExitFailed;
  }
}

int run_merge_command(const StressOptions& options) {
  std::vector<StressSummary> summaries;
  for (const fs::path& input : options.merge_inputs) {
    try {
      summaries.push_back(summary_from_json(nlohmann::json::parse(read_text(input))));
    } catch (const std::exception& error) {
      // One bad input ends the merge, since totals without it would look like those of the whole
      // set.
      print_err(fmt::format("error: --merge {}: {}\n", input.string(), error.what()));
      return kExitFailed;
    }
  }
  MergeResult merged = merge_summaries(std::move(summaries));
  // Summaries that cannot be combined are reported through this string, so it must be looked at
  // before the merged summary is used.
  if (!merged.error.empty()) {
    print_err(fmt::format("error: --merge: {}\n", merged.error));
    return kExitFailed;
  }
  // The flag is false because a merge has no interruption of its own; interrupted runs from the
  // inputs still appear in the count.
  print_out(summary_text(merged.summary) + result_line(merged.summary, false));
  return summary_rates(merged.summary).failed == 0 ? kExitPassed : kExitFailed;
}
