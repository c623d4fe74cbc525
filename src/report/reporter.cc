#include "report/reporter.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/console.h"

void Reporters::add(std::string label, std::unique_ptr<Reporter> reporter) {
  entries_.push_back(Entry{std::move(label), std::move(reporter), false});
}

template <typename Call>
void Reporters::each(const Call& call) {
  for (Entry& entry : entries_) {
    if (entry.disabled) continue;
    std::string error;
    try {
      call(*entry.reporter);
      continue;
    } catch (const std::exception& thrown) {
      error = thrown.what();
    } catch (...) {
      error = "an unknown error";
    }
    // Given up for good: one line, and the stress goes on without it.
    entry.disabled = true;
    entry.reporter.reset();
    std::string line = fmt::format("error: {}: {}\n", entry.label, error);
    errors_ += line;
    print_err(line);
  }
}

void Reporters::start(const StressStart& start) {
  each([&](Reporter& reporter) { reporter.on_start(start); });
}

void Reporters::result(const RaceResult& result) {
  each([&](Reporter& reporter) { reporter.on_result(result); });
}

void Reporters::tick() {
  each([](Reporter& reporter) { reporter.on_tick(); });
}

void Reporters::reproduction_start(const ReproductionCell& start, std::chrono::milliseconds budget) {
  each([&](Reporter& reporter) { reporter.on_reproduction_start(start, budget); });
}

void Reporters::round(std::size_t index, const ReproductionRound& round) {
  each([&](Reporter& reporter) { reporter.on_round(index, round); });
}

void Reporters::merged(const StressSummary& summary) {
  each([&](Reporter& reporter) { reporter.on_merged(summary); });
}

void Reporters::finish(StressEnd end) {
  each([&](Reporter& reporter) {
    end.report_errors = errors_;
    reporter.on_finish(end);
  });
}
