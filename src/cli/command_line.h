// What every command line of these programs does first: read its words
// and answer the ones that end it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/stress_options.h"

/// The name the program was started by, for its usage text.
std::string_view program_name(int argc, const char* const* argv);

/// The words after the program's name.
std::vector<std::string> arguments_of(int argc, const char* const* argv);

/// The exit status when the command ends at parsing: a usage error,
/// printed on stderr with the usage text (101), or --help, the usage text
/// on stdout (0). Nothing when there is more to do. The usage text names
/// `tool`, the tool the program races, unless it is empty.
std::optional<int> answer_at_parsing(const StressOptions& options, std::string_view program,
                                     std::string_view tool = {});
