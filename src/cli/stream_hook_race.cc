// The race between the stream listener and the hook check, as one case.
//
// A message sent while both delivery paths are live must reach the agent
// exactly once: printed by the listener or by the hook check, never both,
// never neither.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/console.h"
#include "race/failure.h"
#include "platform/interruption.h"
#include "platform/leftover_sweep.h"
#include "platform/process.h"
#include "race/race.h"
#include "platform/report_file.h"
#include "platform/resources.h"
#include "race/runner.h"
#include "race/sandbox.h"
#include "cli/command_line.h"
#include "cli/report_table.h"
#include "cli/stress_mode.h"
#include "cli/stress_options.h"
#include "cli/tool_path.h"
#include "report/run_report.h"
#include "platform/watchdog.h"

namespace {

#ifdef RACE_STEP_TIMES
constexpr bool kReportStepTimes = true;
#else
constexpr bool kReportStepTimes = false;
#endif

/// Where a run's time went beyond its fixed pauses, for the benchmark build:
/// "step=milliseconds" pairs on stderr.
void report_step_times(const RaceResult& result) {
  if constexpr (kReportStepTimes) {
    const Timeline& t = result.timeline;
    double end = result.seconds * 1000;
    double delay = std::chrono::duration<double, std::milli>(result.hook_delay).count();
    print_err(fmt::format(
        "step-times: setup-spawn={:.3f} discover={:.3f} send={:.3f} hook-delay-overrun={:.3f} "
        "hook-check={:.3f} delivery-wait={:.3f} stop-exit-join={:.3f} peak-rss-kib={}\n",
        t.listener_started.value_or(0),
        t.send_started.value_or(0) - t.listener_started.value_or(0) - static_cast<double>(kListenerStartPause.count()),
        t.send_exited.value_or(0) - t.send_started.value_or(0),
        t.hook_check_started.value_or(0) - t.send_exited.value_or(0) - delay,
        t.hook_check_exited.value_or(0) - t.hook_check_started.value_or(0),
        t.stop_started.value_or(0) - t.hook_check_exited.value_or(0), end - t.stop_started.value_or(0),
        peak_resident_kib()));
  }
}

constexpr unsigned kCaseLine = __LINE__ + 1;
void stream_and_hook_check_deliver_exactly_once() {
  RaceSettings settings;
  settings.tool = std::string(tool_executable_path());
  RaceResult result = race_once(settings);
  report_step_times(result);
  if (!is_counted(result.verdict)) throw RunInterrupted{};
  if (delivered_exactly_once(result)) return;
  throw CaseFailure{result.message, result.compared, result.where, why_text(result)};
}

constexpr TestCase kCases[] = {
    {.name = kRaceCaseName,
     .ignored = false,
     .ignore_reason = {},
     .should_fail = false,
     .kind = "integration test",
     .site = {.file = __FILE__, .line = kCaseLine, .column = 6},
     .entry = stream_and_hook_check_deliver_exactly_once},
};

/// The program's own environment, for the options that read it.
std::optional<std::string> environment_variable(std::string_view name) { return own_environment_variable(name); }

/// Where the reports the options name keep their temporaries: beside
/// each target, after its links. One that cannot take a report has none.
std::vector<std::filesystem::path> report_temporary_places(const StressOptions& options) {
  std::vector<std::filesystem::path> places;
  for (const ReportRow& row : report_rows()) {
    const std::optional<std::filesystem::path> path = report_path(options, row.option);
    if (!path || row.place != ReportPlace::file) continue;
    try {
      places.push_back(inspect_report_target(*path).resolved);
    } catch (const std::exception&) {
      // Refused later, with its reason.
    }
  }
  return places;
}

int run_command(int argc, char** argv) {
  StressOptions options = parse_stress_options(arguments_of(argc, argv), environment_variable);
  if (std::optional<int> status = answer_at_parsing(options, program_name(argc, argv))) return *status;
  // Before any run: nothing of this program's exists yet to be mistaken for a leftover.
  if (std::string swept =
          leftovers_swept_line(sweep_leftovers(report_temporary_places(options), program_interruption()));
      !swept.empty())
    print_err(swept);
  switch (options.mode) {
    case RunMode::merge: return run_merge_command(options);
    case RunMode::stress:
    case RunMode::only_run:
      if (options.list) return list_cases(kCases, {options.filters, options.exact});
      return run_stress_command(options, tool_executable_path());
    case RunMode::single: break;
  }
  const CaseSelection selection{options.filters, options.exact};
  if (options.list) return list_cases(kCases, selection);
  return run_cases(kCases, selection);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process_for_children();
  start_watchdog();
  install_interruption_handlers();
  int status = run_command(argc, argv);
  end_all_process_sets();
  if (std::vector<ProcessId> left = end_all_orphans(); !left.empty())
    print_err(
        fmt::format("stream_hook_race: {} process{} the runs started could not be ended within 10 s and may "
                    "still run: {}\n",
                    left.size(), left.size() == 1 ? "" : "es", fmt::join(left, " ")));
  remove_sandboxes_left_behind();
  end_watchdog();
  if (int signal = interruption_signal(); signal != 0) die_by_signal(signal);
  return status;
}
