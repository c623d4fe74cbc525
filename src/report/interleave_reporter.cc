#include "report/interleave_reporter.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/console.h"

void InterleaveReporters::add(std::string label, std::unique_ptr<InterleaveReporter> reporter) {
  entries_.push_back(Entry{std::move(label), std::move(reporter)});
}

template <typename Call>
void InterleaveReporters::each(const Call& call) {
  for (Entry& entry : entries_) {
    if (!entry.reporter) continue;
    std::string error;
    try {
      call(*entry.reporter);
      continue;
    } catch (const std::exception& thrown) {
      error = thrown.what();
    } catch (...) {
      error = "an unknown error";
    }
    // Given up for good: one line, and the runs go on without it.
    entry.reporter.reset();
    failed_ = true;
    print_err(fmt::format("error: {}: {}\n", entry.label, error));
  }
}

void InterleaveReporters::run(const InterleaveRunOutcome& run) {
  each([&](InterleaveReporter& reporter) { reporter.on_run(run); });
}

void InterleaveReporters::finish(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end) {
  each([&](InterleaveReporter& reporter) { reporter.on_finish(outcomes, end); });
}
