/*
 * Turns each event of the mode into one call per listed report, and leaves to ReporterList what
 * happens when such a call throws.
 */
#include "report/interleave_reporter.h"

#include <utility>

void InterleaveReporters::add(std::string label, std::unique_ptr<InterleaveReporter> reporter) {
  list_.add(std::move(label), std::move(reporter));
}

void InterleaveReporters::run(const InterleaveRunOutcome& run) {
  list_.each([&](InterleaveReporter& reporter) { reporter.on_run(run); });
}

void InterleaveReporters::finish(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end) {
  list_.each([&](InterleaveReporter& reporter) { reporter.on_finish(outcomes, end); });
}
