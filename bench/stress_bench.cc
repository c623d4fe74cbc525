// Stress throughput against the bundled tool, side by side with what a user
// would do instead: the single-run program started once per race under
// `xargs -P` at the same parallelism.
//
//   stress_bench [--runs N] [--jobs J]... [--check]
//
// For each J (default 64 and 128) it runs `stream_hook_race --runs N -j J`
// and `seq N | xargs -P J stream_hook_race`, each in a private TMPDIR, and
// reports races per second, CPU per race (the program's and every tool
// process it reaped), the peak resident set of the largest process, and the
// two ceilings: J / 0.566 s (every race sleeps 550 ms and takes a little
// more) and cores / CPU per race. --check exits 1 when a target is missed:
// not below the xargs figure, at least 90 % of the lower ceiling, no failed
// race, peak RSS at most 64 MiB, CPU per race no higher than under xargs.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "race/sandbox.h"
#include "timed_run.h"

namespace fs = std::filesystem;

namespace {

constexpr double kSecondsPerRace = 0.566;
constexpr double kRssTargetKib = 64 * 1024.0;

struct Measured {
  double seconds = 0;
  double cpu_ms_per_race = 0;
  double peak_rss_kib = 0;
  bool all_passed = false;
  std::string failure;  ///< What the run printed, when it failed.
};

/// Runs `command` in a private TMPDIR and measures it with all it reaped.
Measured measure(Command command, int runs) {
  Sandbox scratch = setup_sandbox("/unused");  // a private directory, removed afterwards
  fs::path tmpdir = scratch.path() / "tmp";
  fs::create_directories(tmpdir);
  set_env(command, "TMPDIR", tmpdir.string());
  TimedRun run = run_timed(command);
  Measured measured;
  measured.seconds = run.wall_ms / 1e3;
  measured.cpu_ms_per_race = run.cpu_ms / runs;
  measured.peak_rss_kib = run.peak_rss_kib;
  measured.all_passed = exit_code(run.output.end.wait_status) == 0 && fs::is_empty(tmpdir);
  if (!measured.all_passed) measured.failure = run.output.out.substr(0, 4000) + run.output.err.substr(0, 4000);
  return measured;
}

Measured stress(const std::string& program, int runs, int jobs) {
  Command command;
  command.program = program;
  command.args = {"--runs", std::to_string(runs), "--jobs", std::to_string(jobs)};
  return measure(command, runs);
}

Measured under_xargs(const std::string& program, int runs, int jobs) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", fmt::format("seq {} | xargs -P {} -I{{}} \"$0\" >/dev/null", runs, jobs), program};
  return measure(command, runs);
}

bool report(const char* what, double value, bool met, const std::string& target) {
  fmt::print("  {:<40} {:>9.1f}  {:<24} {}\n", what, value, target, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process_for_children();
  int runs = 1000;
  std::vector<int> jobs_list;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--jobs" && i + 1 < argc) {
      jobs_list.push_back(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--check") {
      check = true;
    } else {
      fmt::print(stderr, "usage: {} [--runs N] [--jobs J]... [--check]\n", argv[0]);
      return 2;
    }
  }
  if (jobs_list.empty()) jobs_list = {64, 128};
  double cores = std::max(1u, std::thread::hardware_concurrency());
  bool met = true;
  for (int jobs : jobs_list) {
    Measured ours = stress(RACE_PROGRAM_TIMED, runs, jobs);
    Measured xargs = under_xargs(RACE_PROGRAM_TIMED, runs, jobs);
    double ours_rate = runs / ours.seconds;
    double xargs_rate = runs / xargs.seconds;
    double wall_ceiling = jobs / kSecondsPerRace;
    double cpu_ceiling = cores * 1000.0 / ours.cpu_ms_per_race;
    double ceiling = std::min(wall_ceiling, cpu_ceiling);
    fmt::print("{} races at {} jobs ({} cores)\n", runs, jobs, cores);
    fmt::print("  {:<40} {:>9.1f}\n", "stress mode, races per second", ours_rate);
    fmt::print("  {:<40} {:>9.1f}\n", "xargs -P, races per second", xargs_rate);
    fmt::print("  {:<40} {:>9.1f}\n", "ceiling: jobs / 0.566 s", wall_ceiling);
    fmt::print("  {:<40} {:>9.1f}\n", "ceiling: cores / CPU per race", cpu_ceiling);
    met &= report("stress mode, races per second", ours_rate, ours_rate >= xargs_rate, ">= xargs");
    met &= report("  as % of the lower ceiling", 100 * ours_rate / ceiling, ours_rate >= 0.9 * ceiling, ">= 90 %");
    met &= report("CPU per race, stress mode (ms)", ours.cpu_ms_per_race, ours.cpu_ms_per_race <= xargs.cpu_ms_per_race,
                  fmt::format("<= xargs ({:.1f})", xargs.cpu_ms_per_race));
    met &= report("peak RSS, largest process (KiB)", ours.peak_rss_kib, ours.peak_rss_kib <= kRssTargetKib, "<= 65536");
    met &= report("every race passed, nothing left (1 = yes)", ours.all_passed ? 1 : 0, ours.all_passed, "= 1");
    if (!ours.all_passed) fmt::print("{}\n", ours.failure);
    if (!xargs.all_passed) fmt::print("  (a race under xargs failed)\n{}\n", xargs.failure);
    fmt::print("\n");
  }
  return check && !met ? 1 : 0;
}
