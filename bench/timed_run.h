// One run of a program, timed, with the resources of every process it
// reaped: what both benchmarks measure.
#pragma once

#include <chrono>

#include "platform/process.h"

struct TimedRun {
  CapturedRun output;
  double wall_ms = 0;
  double cpu_ms = 0;        ///< User + system, the reaped descendants included.
  double peak_rss_kib = 0;  ///< The largest process among them.
};

/// Runs `command` to its end with no input and both outputs captured.
inline TimedRun run_timed(Command command) {
  command.stdin_wiring = Wiring::null_device;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  auto start = std::chrono::steady_clock::now();
  Child child = spawn(command);
  TimedRun run;
  run.output = capture_child(child, {}, RunLimits{});
  run.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  run.cpu_ms = std::chrono::duration<double, std::milli>(child.usage.user + child.usage.system).count();
  run.peak_rss_kib = static_cast<double>(child.usage.peak_rss_kib);
  return run;
}
