// The full report of one failed run, as the console and the artifacts show it.
#pragma once

#include <string>
#include <string_view>

#include "model/race_result.h"

/// "stream_hook_race 0.3.0, racing /opt/zarn/bin/zarn": the first line of
/// every run's output, single or stress, and of a stress's summary.
std::string racing_line(std::string_view program_version, std::string_view tool);

/// "---- run-0042 (duplicated) ----", the message, compared values, where
/// the run stopped, why it failed, its timeline and the command that races its settings again
/// (rerun_command, begun with `program`).
std::string run_report(const RaceResult& result, std::string_view program);

/// "why: <the run's reading>" and the operations it stands on, a line
/// each; empty for a run that did not fail.
std::string why_text(const RaceResult& result);

/// The command line that races run `result.run` again with its exact
/// delay and perturbation: "build/stream_hook_race --only-run 42 --hook-delay 3.217ms",
/// begun with `program`, the name the program was started by, so that it
/// runs as printed. Its settings, not its outcome: a timing race seldom
/// recurs from one run's settings; a reproduction's command is the one sized to fail.
std::string rerun_command(const RaceResult& result, std::string_view program);
