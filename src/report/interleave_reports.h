// The reports of --interleave: its summary as JSON and a JUnit document with
// a test case per order, each written whole at the end. docs/interleave.md
// describes both.
#pragma once

#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/interleave_fix.h"
#include "model/interleave_order.h"
#include "platform/report_file.h"
#include "report/interleave_reporter.h"

/// What the console's end says, for the reports to carry too.
struct InterleaveEnd {
  std::vector<std::string> summary;  ///< The count lines, or the "exactly once in every order" line.
  std::string reproduce;             ///< The arguments that fail every time; empty when none.
  unsigned runs_per_order = 1;
  /// The arguments that judge a fix against this run's summary; empty when none.
  std::string after_fix;
  std::optional<InterleaveFix> fix;  ///< This run against --baseline.
  std::string baseline;              ///< --baseline's path as given.
};

/// What --interleave --baseline reads of an earlier run's summary.
struct InterleaveBaseline {
  unsigned runs_per_order = 1;
  /// Each order with its runs' classes; nothing else of it is read.
  std::vector<InterleaveOrderOutcome> outcomes;
};

/// Reads an interleave summary's text within the bounds of every summary
/// file (bounded_summary_json); throws std::runtime_error naming what is
/// wrong: a stress's summary, another kind, a field missing or out of
/// range, an order that does not parse or is not whole, or one given twice.
InterleaveBaseline interleave_baseline_from_text(std::string_view text);

/// {"kind":"interleave","orders":20,...,"results":[{"order":...}]}, one document.
std::string interleave_summary_json(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end);

/// A JUnit document: a test case per order, failed or in error by the class
/// of its first failed run.
std::string interleave_junit(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end);

/// The summary as a reporter: written whole at the end.
std::unique_ptr<InterleaveReporter> make_interleave_summary_json_reporter(const ReportTarget& target);

/// The JUnit document as a reporter: written whole at the end.
std::unique_ptr<InterleaveReporter> make_interleave_junit_reporter(const ReportTarget& target);
