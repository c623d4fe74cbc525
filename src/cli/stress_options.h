// The command line of the race program, stress options included, read
// without touching the process: the environment comes in as a lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/fix_comparison.h"
#include "model/race_settings.h"
#include "model/stress_plan.h"

/// How long a stress that found a violation looks for a command that
/// reproduces it, unless --reproduce-for says otherwise.
inline constexpr std::chrono::milliseconds kDefaultReproduceFor{30'000};

/// The most races in flight a hunt without -j lets its governor reach on a
/// machine with `cores` processors: 64 per core, at most kMaxJobs. Nearly
/// every moment of a race is a sleep, so a core carries many.
std::uint64_t automatic_hunt_jobs(unsigned cores);

/// What the program is asked to do.
enum class RunMode {
  single,    ///< Run the selected cases once, as without stress options.
  stress,    ///< Repeat the race: any stress option was given.
  merge,     ///< Combine --summary-json files of shards (--merge).
  only_run,  ///< Race once as one run of a stress would (--only-run).
};

/// --explain: how runs record what the tool does to its files.
enum class ExplainWith {
  automatic,  ///< fanotify where the program finds at its start that it may, else nothing.
  fanotify,   ///< fanotify, or refuse to run.
  ptrace,     ///< The program traces the tool's processes itself (no root needed; slows them), or refuses.
  off,        ///< Nothing recorded, nothing about the process changed.
};

/// The parsed command line. When `error` is not empty the other fields are
/// unspecified and the program should print it with the usage and exit 101.
struct StressOptions {
  RunMode mode = RunMode::single;
  std::vector<std::string> filters;
  bool exact = false;
  bool list = false;
  bool help = false;
  /// Stress only: exactly one of `runs` and `duration` is set; runs counts
  /// the runs of all shards together and defaults to 100.
  std::optional<std::uint64_t> runs;
  std::optional<std::chrono::milliseconds> duration;
  std::uint64_t jobs = 1;
  bool jobs_given = false;                ///< -j or --jobs was on the command line.
  bool fail_fast = false;                 ///< Kept for reports; it also sets max_fail to 1.
  std::optional<std::uint64_t> max_fail;  ///< Stop starting runs after this many failures.
  /// The reports asked for, by their option ("--junit", see report_table.h)
  /// with the path given to it; a stress also takes a report's default
  /// from the environment.
  std::map<std::string, std::filesystem::path, std::less<>> reports;
  std::chrono::microseconds hook_delay_min{50'000};
  std::chrono::microseconds hook_delay_max{50'000};
  bool hook_delay_given = false;  ///< --hook-delay was on the command line.
  /// --hunt: spend the runs on the delays where the two paths meet. Without
  /// --runs or --duration (both then empty) it ends at the first violation.
  bool hunt = false;
  std::optional<std::uint64_t> seed;  ///< --seed; a hunt picks one when not given.
  /// --perturb: the perturbations runs take in turn, by run number; empty
  /// when not given (a hunt then takes all, a plain stress none).
  std::vector<Perturbation> perturbations;
  /// --reproduce-for: the longest a stress that found a violation spends
  /// narrowing it down to a command that reproduces it; 0 skips that.
  std::chrono::milliseconds reproduce_for = kDefaultReproduceFor;
  /// --baseline V/N: violations in runs measured before, at these settings ...
  std::optional<ViolationCount> baseline;
  /// ... or --baseline FILE: a summary of a stress at these settings.
  std::optional<std::filesystem::path> baseline_summary;
  std::uint64_t shard_total = 1;
  std::uint64_t shard_index = 0;
  /// Stress only: a file to create so that the test runner knows shards are honoured.
  std::optional<std::filesystem::path> shard_status_file;
  std::vector<std::filesystem::path> merge_inputs;
  std::optional<std::uint64_t> only_run;
  ExplainWith explain = ExplainWith::automatic;
  std::string error;

  bool operator==(const StressOptions&) const = default;
};

/// The path the report of `option` ("--junit") was given, if it was.
std::optional<std::filesystem::path> report_path(const StressOptions& options, std::string_view option);

/// Looks up an environment variable; empty when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

/// Parses the arguments after the program name. Shard settings come from the
/// flags, else TEST_TOTAL_SHARDS/TEST_SHARD_INDEX, else GTEST_TOTAL_SHARDS/
/// GTEST_SHARD_INDEX, read in stress mode only; a variable set to "" counts as unset.
StressOptions parse_stress_options(const std::vector<std::string>& args, const EnvironmentLookup& environment);

/// The --help text: every option, the modes and the exit statuses, and
/// `tool`, the tool the program races, unless it is empty.
std::string usage_text(std::string_view program, std::string_view tool = {});
