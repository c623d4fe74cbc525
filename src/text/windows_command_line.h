// A Windows child receives one command line, not an argument vector, and
// splits it by the C runtime's rules (those of CommandLineToArgvW). Quoting
// each argument by those rules hands it over byte for byte: no shell, no
// splitting at a space, no backslash or quote lost.
#pragma once

#include <span>
#include <string>
#include <string_view>

/// `argument` as one argument of a command line: as it is when it holds no
/// space, tab, line break, vertical tab or double quote and is not empty;
/// else in double quotes, with each quote and each run of backslashes
/// before a quote or the closing quote escaped by a backslash.
std::string quote_windows_argument(std::string_view argument);

/// The command line that gives `program` as argv[0] and then `args`, each
/// quoted. argv[0] is read by a simpler rule (up to the next quote, with no
/// escapes), so it is always quoted whole; a path cannot hold a quote on
/// Windows, and one that does is refused with std::invalid_argument.
std::string windows_command_line(std::string_view program, std::span<const std::string> args);
