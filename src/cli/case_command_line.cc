/*
 * Runs a cases-only program: parse, refuse stress modes, answer what ends at parsing, then list or
 * run the selected cases.
 */
#include "cli/case_command_line.h"

#include <optional>

#include "cli/command_line.h"
#include "cli/stress_options.h"

int run_cases(std::span<const TestCase> cases, int argc, const char* const* argv) {
  StressOptions options = parse_stress_options(arguments_of(argc, argv), nullptr);
  // A parse error found earlier is kept, not overwritten.
  if (options.error.empty() && options.mode != RunMode::single)
    options.error = "this program runs its cases once: it has no stress, --merge or --only-run";
  if (std::optional<int> status = answer_at_parsing(options, program_name(argc, argv))) return *status;
  const CaseSelection selection{options.filters, options.exact};
  if (options.list) return list_cases(cases, selection);
  // The overload taking a selection, not this function again.
  return run_cases(cases, selection);
}
