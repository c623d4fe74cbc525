#include "text/windows_command_line.h"

#include <stdexcept>

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(argument);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote, where each pair reads
    // as one: doubled, and one more to make the quote itself literal.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    quoted += c;
    backslashes = 0;
  }
  // Before the closing quote, they would escape it: doubled.
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
  if (program.find('"') != std::string_view::npos)
    throw std::invalid_argument("a program path holding a double quote cannot be argv[0] on Windows");
  std::string line = "\"" + std::string(program) + "\"";
  for (const std::string& argument : args) line += " " + quote_windows_argument(argument);
  return line;
}
