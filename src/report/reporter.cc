/*
 * Passes each event of a stress to the reports in the order they were added, through
 * ReporterList::each, which drops a report whose call throws and carries on with the next. The
 * line report_given_up prints for it is also what the list gathers as errors, so console and
 * reports tell of the same failure.
 */
#include "report/reporter.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/console.h"

std::string report_given_up(const std::string& label, const std::string& error) {
  std::string line = fmt::format("error: {}: {}\n", label, error);
  print_err(line);
  return line;
}

void Reporters::add(std::string label, std::unique_ptr<Reporter> reporter) {
  list_.add(std::move(label), std::move(reporter));
}

void Reporters::start(const StressStart& start) {
  list_.each([&](Reporter& reporter) { reporter.on_start(start); });
}

void Reporters::result(const RaceResult& result) {
  list_.each([&](Reporter& reporter) { reporter.on_result(result); });
}

void Reporters::tick() {
  list_.each([](Reporter& reporter) { reporter.on_tick(); });
}

void Reporters::reproduction_start(const ReproductionCell& start, std::chrono::milliseconds budget) {
  list_.each([&](Reporter& reporter) { reporter.on_reproduction_start(start, budget); });
}

void Reporters::round(std::size_t index, const ReproductionRound& round) {
  list_.each([&](Reporter& reporter) { reporter.on_round(index, round); });
}

void Reporters::merged(const StressSummary& summary) {
  list_.each([&](Reporter& reporter) { reporter.on_merged(summary); });
}

void Reporters::finish(StressEnd end) {
  list_.each([&](Reporter& reporter) {
    // Read again before each report, so a later one also carries the error of an earlier one that
    // threw in this same loop.
    end.report_errors = list_.errors();
    reporter.on_finish(end);
  });
}
