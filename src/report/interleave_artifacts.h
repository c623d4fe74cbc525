// What a failed run of --interleave leaves for later study: a folder per
// run, as a stress's artifacts (report/artifacts.h) with its own names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "report/interleave_reporter.h"

/// "order-06-run-1": run 1 of the sixth order tried.
std::string interleave_run_folder_name(std::size_t order_number, unsigned run);

/// A folder under `dir` for each failed run: report.txt (the console's
/// block for the run), timeline.txt, trace.jsonl where a recorder ran, and
/// the tool's outputs, beside the tool's state the race kept there.
std::unique_ptr<InterleaveReporter> make_interleave_artifacts_reporter(const std::filesystem::path& dir);
