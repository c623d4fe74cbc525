/*
 * Turns one run into lines of text and folds runs, one after another, into the outcome of their
 * order. The step lines are built in one place, so the console block, the stored outcome and the
 * HTML page word steps alike.
 */
#include "report/interleave_console.h"

#include <fmt/format.h>

std::vector<std::string> interleave_step_lines(const std::vector<HappenedStep>& steps,
                                               const std::vector<std::string>& free_calls) {
  std::vector<std::string> lines;
  for (const HappenedStep& step : steps)
    lines.push_back(fmt::format("{:<9} {}{}", step_text(step.step), step.made ? "" : "not made: ", step.what));
  // "free" fills the column that holds the step's name above, so both kinds of line align.
  for (const std::string& call : free_calls) lines.push_back(fmt::format("{:<9} {}", "free", call));
  return lines;
}

std::string interleave_run_text(const InterleaveRunOutcome& run) {
  std::string text = fmt::format("order {:>2}/{} {}: {}\n", run.order_number, run.orders, order_text(run.order),
                                 class_name(run.result.verdict));
  for (const std::string& line : interleave_step_lines(run.steps, run.free_calls)) text += "    " + line + "\n";
  if (!run.reading.empty()) text += fmt::format("    reading: {}\n", run.reading);
  if (run.result.verdict == RaceClass::error) text += fmt::format("    error: {}\n", run.result.message);
  return text;
}

void add_run_to_order(InterleaveOrderOutcome& outcome, const InterleaveRunOutcome& run) {
  // Asked before this run's class is added below, so it speaks of earlier runs only and a later
  // failure leaves the first one's details in place.
  if (is_failure(run.result.verdict) && !outcome.failed_once()) {
    outcome.reading = run.reading;
    outcome.message = run.result.message;
    outcome.failed_steps = run.steps;
    outcome.failed_free_calls = run.free_calls;
  }
  outcome.classes.push_back(run.result.verdict);
  // Replaced by each run, while the classes and seconds accumulate.
  outcome.steps = interleave_step_lines(run.steps, run.free_calls);
  outcome.seconds += run.result.seconds;
}
