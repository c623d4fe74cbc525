// The full report of one failed run, as the console and the artifacts show it.
#pragma once

#include <string>

#include "race_result.h"

/// "---- run-0042 (duplicated) ----", the message, compared values, where
/// the run stopped, and its timeline.
std::string run_report(const RaceResult& result);
