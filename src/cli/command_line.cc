/*
 * Shared first steps of a command line, where an empty result from answer_at_parsing tells the
 * caller to carry on.
 */
#include "cli/command_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/process.h"
#include "race/runner.h"

std::string_view program_name(int argc, const char* const* argv) {
  // argv[0] may be missing or null, so a fixed name stands in.
  return argc > 0 && argv[0] != nullptr ? argv[0] : "stream_hook_race";
}

std::vector<std::string> arguments_of(int argc, const char* const* argv) { return own_arguments(argc, argv); }

std::optional<int> answer_at_parsing(const StressOptions& options, std::string_view program, std::string_view tool) {
  // Checked before help, so a bad command line fails even with --help.
  if (!options.error.empty()) {
    print_err(fmt::format("error: {}\n\n{}", options.error, usage_text(program, tool)));
    return kExitFailed;
  }
  if (options.help) {
    print_out(usage_text(program, tool));
    return kExitPassed;
  }
  return std::nullopt;
}
