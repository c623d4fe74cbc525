/*
 * Builds the text for one failed run from its RaceResult: verdict and message, compared values,
 * the reading of why it failed, the timeline and a command to race it again. why_text and
 * rerun_command supply two of those parts and can be called alone.
 */
#include "report/run_report.h"

#include <optional>

#include <fmt/format.h>

#include "model/trace_reading.h"
#include "text/text.h"

std::string run_report(const RaceResult& result, std::string_view program) {
  std::string text =
      fmt::format("---- {} ({}) ----\n{}\n", run_name(result.run), class_name(result.verdict), result.message);
  text += compared_and_position(result.compared, result.where);
  text += why_text(result);
  std::string perturbation;
  // The piece brings its own leading newline, so a perturbation with nothing to report leaves no
  // blank line behind.
  if (const std::string_view said = perturbation_row(result.perturbation).report; !said.empty())
    perturbation = fmt::format("\nperturbation: {}", said);
  text += fmt::format("hook delay: {} ms{}\ntimeline (ms since the run began):\n{}",
                      millisecond_text(result.hook_delay), perturbation, timeline_text(result.timeline));
  text += fmt::format("rerun its settings: {}\n", rerun_command(result, program));
  return text;
}

std::string why_text(const RaceResult& result) {
  const std::optional<Explanation> explanation = explain(result);
  // With no explanation the "why:" line vanishes from the report altogether.
  if (!explanation) return "";
  return "why: " + explanation->sentence + "\n" + operations_text(*explanation);
}

std::string rerun_command(const RaceResult& result, std::string_view program) {
  std::string command =
      fmt::format("{} --only-run {} --hook-delay {}ms", program, result.run, millisecond_text(result.hook_delay));
  // Left out for none, so the shortest command that sets the run's settings is printed.
  if (result.perturbation != Perturbation::none)
    command += fmt::format(" --perturb {}", perturbation_name(result.perturbation));
  return command;
}

std::string racing_line(std::string_view program_version, std::string_view tool) {
  return fmt::format("stream_hook_race {}, racing {}\n", program_version, tool);
}
