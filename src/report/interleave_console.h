// What the console shows of each run of --interleave: the block the
// artifacts' report.txt holds too. docs/interleave.md shows it.
#pragma once

#include <string>
#include <vector>

#include "model/interleave_order.h"

/// A line per step as it happened ("L:list    stat .qmr/pending", "L:open
/// not made: made its rename first"), then one per call outside the order
/// ("free      L: open .qmr/claimed").
std::vector<std::string> interleave_step_lines(const std::vector<HappenedStep>& steps,
                                               const std::vector<std::string>& free_calls);

/// "order  6/20 ORDER: duplicated", its step lines, its reading and, for an
/// error, its message.
std::string interleave_run_text(const InterleaveRunOutcome& run);

/// Adds `run` to its order's outcome: its class and time, the steps as the
/// last run made them, and the first failed run's reading, message and steps.
void add_run_to_order(InterleaveOrderOutcome& outcome, const InterleaveRunOutcome& run);
