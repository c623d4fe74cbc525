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
#include "platform/file_trace_recorder.h"
#include "platform/ptrace_tracer.h"
#include "race/failure.h"
#include "platform/interruption.h"
#include "platform/leftover_sweep.h"
#include "platform/process.h"
#include "race/race.h"
#include "model/race_result.h"
#include "model/race_settings.h"
#include "platform/report_file.h"
#include "platform/resources.h"
#include "race/runner.h"
#include "platform/sandbox_directory.h"
#include "cli/command_line.h"
#include "cli/interleave_mode.h"
#include "cli/report_table.h"
#include "cli/stress_mode.h"
#include "cli/stress_options.h"
#include "cli/tool_path.h"
#include "model/version.h"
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

/// Whether the single run records its file trace: settled once at the start.
FileRecorder single_run_file_recorder = FileRecorder::off;

constexpr unsigned kCaseLine = __LINE__ + 1;
void stream_and_hook_check_deliver_exactly_once() {
  RaceSettings settings;
  settings.tool = std::string(tool_executable_path());
  settings.file_recorder = single_run_file_recorder;
  RaceResult result = race_once(settings);
  report_step_times(result);
  if (result.verdict == RaceClass::interrupted) throw RunInterrupted{};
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

/// What --explain settles on for a command that races: the probe, which
/// enters the program's own mount namespace where it finds the way, made
/// here, while the program has no thread yet.
FileTraceChoice settle_file_trace(const StressOptions& options) {
  FileTraceChoice choice;
  if (options.explain == ExplainWith::off) {
    choice.asked_off = true;
    return choice;
  }
  if (options.explain == ExplainWith::ptrace) {
    choice.asked_ptrace = true;
    choice.ptrace = probe_ptrace_tracing();
    return choice;
  }
  choice.support = enter_file_trace_namespace();
  return choice;
}

int run_command(int argc, char** argv) {
  // A mode of its own, with its own few options.
  if (std::vector<std::string> words = arguments_of(argc, argv); asks_for_interleave(words))
    return run_interleave_command(words, tool_executable_path(), program_name(argc, argv));
  StressOptions options = parse_stress_options(arguments_of(argc, argv), environment_variable);
  const std::string_view program = program_name(argc, argv);
  if (std::optional<int> status = answer_at_parsing(options, program, tool_executable_path())) return *status;
  // Before any run: nothing of this program's exists yet to be mistaken for a leftover.
  if (std::string swept =
          leftovers_swept_line(sweep_leftovers(report_temporary_places(options), program_interruption()));
      !swept.empty())
    print_err(swept);
  const CaseSelection selection{options.filters, options.exact};
  if (options.mode == RunMode::merge) return run_merge_command(options, program);
  if (options.list) return list_cases(kCases, selection);
  const FileTraceChoice trace = settle_file_trace(options);
  if (options.mode != RunMode::single) return run_stress_command(options, program, tool_executable_path(), trace);
  if (std::string refused = explain_refusal(options, trace); !refused.empty()) {
    print_err(fmt::format("error: {}\n", refused));
    return kExitFailed;
  }
  single_run_file_recorder = trace.recorder();
  print_out(racing_line(kProgramVersion, tool_executable_path()));
  return run_cases(kCases, selection);
}

}  // namespace

int main(int argc, char** argv) {
  // A traced tool run's helper is this program too: it starts the tool and nothing else.
  if (std::optional<int> status = run_ptrace_helper_if_asked(arguments_of(argc, argv))) return *status;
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
