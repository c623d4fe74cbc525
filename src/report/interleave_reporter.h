// What --interleave tells its reports, and the one policy for a report that
// fails. The mode runs and yields outcomes; reporters only read them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/interleave_order.h"
#include "report/reporter_list.h"

struct InterleaveEnd;

/// What the reports of --interleave know before any run.
struct InterleaveReportSetup {
  /// The name the program was started by: the commands the reports show begin with it.
  std::string program = "stream_hook_race";
  std::string tool;
  /// The --artifacts folder, when one is asked for: the page links to it.
  std::optional<std::filesystem::path> artifacts;
};

/// One report of --interleave. Each call may throw: the report is then
/// given up (see InterleaveReporters), never the runs.
class InterleaveReporter {
 public:
  virtual ~InterleaveReporter() = default;
  /// Each run as it ends, its order's earlier runs before it.
  virtual void on_run(const InterleaveRunOutcome&) {}
  /// Every order's outcome, in the order tried, and what the console's end says.
  virtual void on_finish(const std::vector<InterleaveOrderOutcome>&, const InterleaveEnd&) {}
};

/// Every report of --interleave, called one at a time in the order added.
/// A report whose call throws is disabled: its error is printed once on
/// stderr after `label` (the option and its path), the others go on, and
/// failed() becomes true.
class InterleaveReporters {
 public:
  void add(std::string label, std::unique_ptr<InterleaveReporter> reporter);
  void run(const InterleaveRunOutcome& run);
  void finish(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end);
  bool failed() const { return list_.failed(); }

 private:
  ReporterList<InterleaveReporter> list_;
};
