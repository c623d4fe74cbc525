// The --record file of a stress: JSON Lines, one object per run, written as
// each run ends, for jq, a notebook or any other tool. docs/record-jsonl.md
// describes it.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "model/race_result.h"
#include "platform/report_file.h"
#include "report/reporter.h"

/// The version of the line layout record_line writes.
inline constexpr int kRecordVersion = 1;

/// One run as its line holds it (without the line end).
nlohmann::json record_line(const RaceResult& result);

/// One file operation as the record and the artifacts' trace.jsonl hold it:
/// role, pid, operations ("OPEN|ACCESS"), path, to_path for a rename, file,
/// directory, result.
nlohmann::json trace_event_json(const TraceEvent& event);

/// A run's trace: recorder, state, why it is incomplete, events.
nlohmann::json trace_json(const FileTrace& trace);

/// The record as a reporter: a line per result, the file in place at the end.
std::unique_ptr<Reporter> make_record_reporter(const ReportTarget& target);
