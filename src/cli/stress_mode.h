// The stress and merge commands: many races with their reports, and the
// combination of several shards' summaries.
#pragma once

#include <string_view>

#include "cli/stress_options.h"
#include "report/reporter.h"

/// Runs the stress (or the one run of --only-run) the options ask for
/// against `tool`, writes every report, and returns the exit status: 0 when
/// every run passed, 101 when one failed or the setup was unusable, 130
/// when interrupted (the caller then ends by the signal).
/// `trace` is what the program settled on at its start for --explain;
/// `program` the name it was started by, which the commands its reports
/// print begin with.
int run_stress_command(const StressOptions& options, std::string_view program, std::string_view tool,
                       const FileTraceChoice& trace);

/// The refusal of --explain fanotify where the probe found no way, as the
/// error line says it ("--explain fanotify: needs root"); empty when none.
std::string explain_refusal(const StressOptions& options, const FileTraceChoice& trace);

/// Reads the --merge summaries, prints the combined summary and returns 0
/// when every run passed, else 101; the command it prints begins with `program`.
int run_merge_command(const StressOptions& options, std::string_view program);
