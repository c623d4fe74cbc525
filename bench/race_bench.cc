// Times passing races against the bundled tool and says where the time
// above the fixed pauses goes.
//
//   race_bench [--runs N] [--check]
//
// Each run starts the step-timing build of the program and waits for it.
// Wall time is measured here; CPU is the run's user + system time with
// every tool process it reaped; memory is the program's own peak resident
// set, and the largest of any process in the run. --check exits 1 when a
// median misses its target.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "timed_run.h"

namespace {

constexpr double kFixedPausesMs = 550.0;
constexpr double kWallTargetMs = 575.0;
constexpr double kCpuTargetMs = 30.0;
constexpr double kRssTargetKib = 8 * 1024.0;

struct RunSample {
  double wall_ms = 0;
  double cpu_ms = 0;
  double program_rss_kib = 0;  ///< The race program's own peak.
  double largest_rss_kib = 0;  ///< The largest process of the run, tool included.
  std::map<std::string, double> steps_ms;
};

/// Parses "step-times: a=1.0 b=2.0 peak-rss-kib=3000".
void parse_step_times(const std::string& err, RunSample& sample) {
  std::size_t at = err.find("step-times: ");
  if (at == std::string::npos) throw std::runtime_error("no step times in the program's stderr:\n" + err);
  std::istringstream fields(err.substr(at + 12, err.find('\n', at) - at - 12));
  for (std::string field; fields >> field;) {
    std::size_t eq = field.find('=');
    std::string name = field.substr(0, eq);
    double value = std::stod(field.substr(eq + 1));
    if (name == "peak-rss-kib") {
      sample.program_rss_kib = value;
    } else if (name != "pause") {
      sample.steps_ms[name] += value;
    }
  }
}

RunSample run_once(const std::string& program) {
  Command command;
  command.program = program;
  TimedRun run = run_timed(command);
  if (exit_code(run.output.end.wait_status) != 0) throw std::runtime_error("a race failed:\n" + run.output.out);
  RunSample sample;
  sample.wall_ms = run.wall_ms;
  sample.cpu_ms = run.cpu_ms;
  sample.largest_rss_kib = run.peak_rss_kib;
  parse_step_times(run.output.err, sample);
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Field>
double median_of(const std::vector<RunSample>& samples, Field field) {
  std::vector<double> values;
  for (const RunSample& s : samples) values.push_back(field(s));
  return median(values);
}

bool report_target(std::string_view what, double value, double target, std::string_view unit) {
  bool met = value <= target;
  fmt::print("{:<34} {:>9.1f} {:<4} (target <= {:.0f} {}) {}\n", what, value, unit, target, unit,
             met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process_for_children();
  int runs = 30;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--check") {
      check = true;
    } else {
      fmt::print(stderr, "usage: {} [--runs N] [--check]\n", argv[0]);
      return 2;
    }
  }
  std::vector<RunSample> samples;
  try {
    run_once(RACE_PROGRAM_TIMED);  // warm the page cache; not counted
    for (int i = 0; i < runs; ++i) samples.push_back(run_once(RACE_PROGRAM_TIMED));
  } catch (const std::exception& error) {
    fmt::print(stderr, "race_bench: {}\n", error.what());
    return 1;
  }

  double wall = median_of(samples, [](const RunSample& s) { return s.wall_ms; });
  fmt::print("{} passing races against the bundled tool (medians)\n\n", runs);
  bool met = report_target("wall time per race", wall, kWallTargetMs, "ms");
  fmt::print("{:<34} {:>9.1f} ms\n", "  of which above the fixed pauses", wall - kFixedPausesMs);
  met &= report_target("CPU per race (user+sys, tools too)",
                       median_of(samples, [](const RunSample& s) { return s.cpu_ms; }), kCpuTargetMs, "ms");
  met &= report_target("peak RSS of the program",
                       median_of(samples, [](const RunSample& s) { return s.program_rss_kib; }), kRssTargetKib, "KiB");
  fmt::print("{:<34} {:>9.1f} KiB\n", "peak RSS of any process in a race",
             median_of(samples, [](const RunSample& s) { return s.largest_rss_kib; }));

  fmt::print("\ntime above the pauses, by step (median ms)\n");
  for (const auto& [step, unused] : samples.front().steps_ms) {
    fmt::print("  {:<16} {:>8.3f}\n", step,
               median_of(samples, [&](const RunSample& s) { return s.steps_ms.at(step); }));
  }
  fmt::print("  {:<16} {:>8.3f}\n", "process start/end", median_of(samples, [](const RunSample& s) {
               double steps = 0;
               for (const auto& [name, ms] : s.steps_ms) steps += ms;
               return s.wall_ms - kFixedPausesMs - steps;
             }));
  return check && !met ? 1 : 0;
}
