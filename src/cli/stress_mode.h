// The stress and merge commands: many races with their reports, and the
// combination of several shards' summaries.
#pragma once

#include <string_view>

#include "cli/stress_options.h"

/// Runs the stress (or the one run of --only-run) the options ask for
/// against `tool`, writes every report, and returns the exit status: 0 when
/// every run passed, 101 when one failed or the setup was unusable, 130
/// when interrupted (the caller then ends by the signal).
int run_stress_command(const StressOptions& options, std::string_view tool);

/// Reads the --merge summaries, prints the combined summary and returns 0
/// when every run passed, else 101.
int run_merge_command(const StressOptions& options);
