// The reports of --interleave: its summary as JSON and a JUnit document with
// a test case per order, each written whole at the end. docs/interleave.md
// describes both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/interleave_order.h"
#include "platform/report_file.h"
#include "report/interleave_reporter.h"

/// What the console's end says, for the reports to carry too.
struct InterleaveEnd {
  std::vector<std::string> summary;  ///< The count lines, or the "exactly once in every order" line.
  std::string reproduce;             ///< The arguments that fail every time; empty when none.
  unsigned runs_per_order = 1;
};

/// The class an order stands for in every report: its first failed run's,
/// else its first run's.
RaceClass order_class(const InterleaveOrderOutcome& outcome);

/// {"kind":"interleave","orders":20,...,"results":[{"order":...}]}, one document.
std::string interleave_summary_json(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end);

/// A JUnit document: a test case per order, failed or in error by the class
/// of its first failed run.
std::string interleave_junit(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end);

/// The summary as a reporter: written whole at the end.
std::unique_ptr<InterleaveReporter> make_interleave_summary_json_reporter(const ReportTarget& target);

/// The JUnit document as a reporter: written whole at the end.
std::unique_ptr<InterleaveReporter> make_interleave_junit_reporter(const ReportTarget& target);
