// Stress throughput against the bundled tool, side by side with what a user
// would do instead: the single-run program started once per race under
// `xargs -P` at the same parallelism.
//
//   stress_bench [--runs N] [--jobs J]... [--rounds R] [--check]
//
// For each J (default 64, 128, and 256 and 512 where the usable cores can
// keep that many races going) it runs `stream_hook_race --runs N -j J
// --record FILE` and `seq N | xargs -P J stream_hook_race`, each in a
// private TMPDIR, R times in turn (default once), so that both meet the
// same load of a shared machine. It reports races per second, CPU per race
// (the program's and every tool process it reaped), the peak resident set
// of the largest process, the two ceilings: J / 0.566 s (every race sleeps
// 550 ms and takes a little more) and cores / CPU per race; and the median
// of each run's own steps, from the record's timelines and the single-run
// program's step times: the setup up to the listener's start (the sandbox,
// the cgroup, the spawn) and the tool's runs (the longer of the send's and
// the hook check's). The cores are the usable ones: the affinity mask, as
// the program counts them, not the machine's. --check exits 1 when a target
// is missed: not below the xargs figure, at least 90 % of the lower ceiling,
// no failed race, peak RSS at most 64 MiB, CPU per race and a tool run's
// median no higher than under xargs.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/resources.h"
#include "race/sandbox.h"
#include "timed_run.h"

namespace fs = std::filesystem;

namespace {

constexpr double kSecondsPerRace = 0.566;
constexpr double kRssTargetKib = 64 * 1024.0;
/// About the CPU a race costs under xargs -P at hundreds in flight (the
/// program's start, its tool runs, the kernel's share): a row at J races in
/// flight is run by default where the usable cores can give J / 0.566 s
/// races a second that much.
constexpr double kCpuMsPerRaceBudget = 15;

struct Measured {
  double seconds = 0;
  double cpu_ms_per_race = 0;
  double peak_rss_kib = 0;
  bool all_passed = false;
  std::string failure;  ///< What the run printed, when it failed.
  /// Medians over the runs, in milliseconds: from a run's start to its
  /// listener's, and the longer of its send's and hook check's runs.
  std::optional<double> setup_ms;
  std::optional<double> tool_run_ms;
};

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

/// Runs `command` in a private TMPDIR and measures it with all it reaped;
/// `steps` reads the runs' own steps from what it printed or wrote to `scratch`.
template <typename Steps>
Measured measure(Command command, int runs, Steps steps) {
  Sandbox scratch = setup_sandbox("/unused");  // a private directory, removed afterwards
  fs::path tmpdir = scratch.path() / "tmp";
  fs::create_directories(tmpdir);
  set_env(command, "TMPDIR", tmpdir.string());
  for (std::string& arg : command.args)
    if (arg == "RECORD") arg = (scratch.path() / "record.jsonl").string();
  TimedRun run = run_timed(command);
  Measured measured;
  measured.seconds = run.wall_ms / 1e3;
  measured.cpu_ms_per_race = run.cpu_ms / runs;
  measured.peak_rss_kib = run.peak_rss_kib;
  measured.all_passed = exit_code(run.output.end.wait_status) == 0 && fs::is_empty(tmpdir);
  if (!measured.all_passed) measured.failure = run.output.out.substr(0, 4000) + run.output.err.substr(0, 4000);
  std::vector<double> setup;
  std::vector<double> tool;
  steps(scratch.path(), run.output, setup, tool);
  measured.setup_ms = median(std::move(setup));
  measured.tool_run_ms = median(std::move(tool));
  return measured;
}

/// The stress's runs as its record tells them.
void record_steps(const fs::path& scratch, const CapturedRun&, std::vector<double>& setup, std::vector<double>& tool) {
  std::ifstream in(scratch / "record.jsonl");
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json run = nlohmann::json::parse(line, nullptr, false);
    if (!run.is_object() || !run.contains("timeline_ms")) continue;
    const nlohmann::json& t = run["timeline_ms"];
    auto at = [&](const char* step) -> std::optional<double> {
      if (!t.contains(step) || !t[step].is_number()) return std::nullopt;
      return t[step].get<double>();
    };
    if (std::optional<double> listener = at("listener_started")) setup.push_back(*listener);
    std::optional<double> send_start = at("send_started"), send_end = at("send_exited");
    std::optional<double> hook_start = at("hook_check_started"), hook_end = at("hook_check_exited");
    if (send_start && send_end && hook_start && hook_end)
      tool.push_back(std::max(*send_end - *send_start, *hook_end - *hook_start));
  }
}

/// The single-run programs' "step-times: setup-spawn=... send=... hook-check=..." lines.
void step_time_lines(const fs::path&, const CapturedRun& output, std::vector<double>& setup,
                     std::vector<double>& tool) {
  std::istringstream lines(output.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("step-times: ")) continue;
    auto value = [&](const std::string& name) -> std::optional<double> {
      const std::size_t at = line.find(" " + name + "=");
      if (at == std::string::npos) return std::nullopt;
      return std::strtod(line.c_str() + at + name.size() + 2, nullptr);
    };
    if (std::optional<double> spawn = value("setup-spawn")) setup.push_back(*spawn);
    std::optional<double> send = value("send"), hook = value("hook-check");
    if (send && hook) tool.push_back(std::max(*send, *hook));
  }
}

Measured stress(const std::string& program, int runs, int jobs) {
  Command command;
  command.program = program;
  command.args = {"--runs", std::to_string(runs), "--jobs", std::to_string(jobs), "--record", "RECORD"};
  return measure(command, runs, record_steps);
}

Measured under_xargs(const std::string& program, int runs, int jobs) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", fmt::format("seq {} | xargs -P {} -I{{}} \"$0\" >/dev/null", runs, jobs), program};
  return measure(command, runs, step_time_lines);
}

std::string ms_text(const std::optional<double>& ms) { return ms ? fmt::format("{:.2f}", *ms) : "none"; }

bool report(const char* what, double value, bool met, const std::string& target) {
  fmt::print("  {:<40} {:>9.1f}  {:<24} {}\n", what, value, target, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process_for_children();
  int runs = 1000;
  int rounds = 1;
  std::vector<int> jobs_list;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--jobs" && i + 1 < argc) {
      jobs_list.push_back(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--check") {
      check = true;
    } else {
      fmt::print(stderr, "usage: {} [--runs N] [--jobs J]... [--rounds R] [--check]\n", argv[0]);
      return 2;
    }
  }
  const double cores = usable_cores();
  if (jobs_list.empty()) {
    jobs_list = {64, 128};
    for (int jobs : {256, 512})
      if (jobs / kSecondsPerRace * kCpuMsPerRaceBudget / 1000 <= cores) jobs_list.push_back(jobs);
  }
  bool met = true;
  for (int jobs : jobs_list) {
    for (int round = 0; round < rounds; ++round) {
      // In turn, so that a shared machine's load falls on both alike.
      Measured ours = stress(RACE_PROGRAM_TIMED, runs, jobs);
      Measured xargs = under_xargs(RACE_PROGRAM_TIMED, runs, jobs);
      double ours_rate = runs / ours.seconds;
      double xargs_rate = runs / xargs.seconds;
      double wall_ceiling = jobs / kSecondsPerRace;
      double cpu_ceiling = cores * 1000.0 / ours.cpu_ms_per_race;
      double ceiling = std::min(wall_ceiling, cpu_ceiling);
      fmt::print("{} races at {} jobs ({} usable cores){}\n", runs, jobs, cores,
                 rounds > 1 ? fmt::format(", round {} of {}", round + 1, rounds) : "");
      fmt::print("  {:<40} {:>9.1f}\n", "stress mode, races per second", ours_rate);
      fmt::print("  {:<40} {:>9.1f}\n", "xargs -P, races per second", xargs_rate);
      fmt::print("  {:<40} {:>9.1f}\n", "ceiling: jobs / 0.566 s", wall_ceiling);
      fmt::print("  {:<40} {:>9.1f}\n", "ceiling: cores / CPU per race", cpu_ceiling);
      fmt::print("  {:<40} {:>9} {:>9}\n", "median setup to listener (ms): ours, xargs", ms_text(ours.setup_ms),
                 ms_text(xargs.setup_ms));
      fmt::print("  {:<40} {:>9} {:>9}\n", "median tool run (ms): ours, xargs", ms_text(ours.tool_run_ms),
                 ms_text(xargs.tool_run_ms));
      met &= report("stress mode, races per second", ours_rate, ours_rate >= xargs_rate, ">= xargs");
      met &= report("  as % of the lower ceiling", 100 * ours_rate / ceiling, ours_rate >= 0.9 * ceiling, ">= 90 %");
      met &=
          report("CPU per race, stress mode (ms)", ours.cpu_ms_per_race, ours.cpu_ms_per_race <= xargs.cpu_ms_per_race,
                 fmt::format("<= xargs ({:.1f})", xargs.cpu_ms_per_race));
      if (ours.tool_run_ms && xargs.tool_run_ms)
        met &= report("median tool run, stress mode (ms)", *ours.tool_run_ms, *ours.tool_run_ms <= *xargs.tool_run_ms,
                      fmt::format("<= xargs ({:.2f})", *xargs.tool_run_ms));
      met &=
          report("peak RSS, largest process (KiB)", ours.peak_rss_kib, ours.peak_rss_kib <= kRssTargetKib, "<= 65536");
      met &= report("every race passed, nothing left (1 = yes)", ours.all_passed ? 1 : 0, ours.all_passed, "= 1");
      if (!ours.all_passed) fmt::print("{}\n", ours.failure);
      if (!xargs.all_passed) fmt::print("  (a race under xargs failed)\n{}\n", xargs.failure);
      fmt::print("\n");
      std::fflush(stdout);
    }
  }
  return check && !met ? 1 : 0;
}
