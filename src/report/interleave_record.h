// The --record file of --interleave: JSON Lines, one object per run, written
// as each run ends, in the shape of a stress's record lines.
// docs/record-jsonl.md describes both.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "model/interleave_order.h"
#include "platform/report_file.h"
#include "report/interleave_reporter.h"

/// One run as its line holds it (without the line end): a stress's line
/// (record_line) without the fields an order has no use for (its delay,
/// perturbation and measured gap; its number is the run's within its
/// order), with the order, its number, the steps, the calls outside the
/// order and the reading, and the run's file trace wherever a recorder ran.
nlohmann::json interleave_record_line(const InterleaveRunOutcome& run);

/// The record as a reporter: a line per run as it ends, the file in place at the end.
std::unique_ptr<InterleaveReporter> make_interleave_record_reporter(const ReportTarget& target);
