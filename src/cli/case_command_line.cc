#include "cli/case_command_line.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/stress_options.h"
#include "platform/console.h"

int run_cases(std::span<const TestCase> cases, int argc, const char* const* argv) {
  const std::string_view program = argc > 0 ? argv[0] : "stream_hook_race";
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  StressOptions options = parse_stress_options(args, nullptr);
  if (options.error.empty() && options.mode != RunMode::single)
    options.error = "this program runs its cases once: it has no stress, --merge or --only-run";
  if (!options.error.empty()) {
    print_err(fmt::format("error: {}\n\n{}", options.error, usage_text(program)));
    return kExitFailed;
  }
  if (options.help) {
    print_out(usage_text(program));
    return kExitPassed;
  }
  const CaseSelection selection{options.filters, options.exact};
  if (options.list) return list_cases(cases, selection);
  return run_cases(cases, selection);
}
